#!/usr/bin/env bash
# Instructions per call of invert_map and of the dict comprehension on the
# 6-entry tushare map, counted by callgrind: stable however busy the machine is.
#
#     bench/callgrind.sh [BUILD_DIR [PYTHON]]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:-${QUORIN_BUILD_DIR:-$here/../build}}" && pwd)"
python="${2:-${PYTHON:-}}"
if [ -z "$python" ]; then
    python="$(grep -m1 '^Python_EXECUTABLE:' "$build_dir/CMakeCache.txt" | cut -d= -f2-)"
fi
if ! command -v valgrind >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq && apt-get install -y -qq valgrind >/dev/null
    else
        echo "valgrind is not installed: apt-get install valgrind" >&2
        exit 1
    fi
fi

# Instructions of one run of `calls` calls of the case; the difference of two
# runs takes out the interpreter's start and the import.
count() {
    local case="$1" calls="$2"
    PYTHONPATH="$build_dir" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$python" -c "
import sys
from quorin_data.fields import TUSHARE_FLD_TO_VENDOR as m, invert_map
def comprehension(m):
    return {v: k for k, v in m.items()}
call = {'invert_map': invert_map, 'comprehension': comprehension, 'copy': dict.copy, 'id': id}['$case']
for _ in range($calls):
    call(m)
" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

few=1000
many=21000
per_call() {
    local low high
    low=$(count "$1" $few)
    high=$(count "$1" $many)
    echo $(( (high - low) / (many - few) ))
}

# The loop and a call of the cheapest builtin, id(m), are taken out of each figure.
loop=$(per_call id)
echo "instructions per call on the 6-entry tushare map (loop and call overhead of id(m), $loop, taken out)"
printf '%-34s %8s %8s\n' case count ratio
ours=$(( $(per_call invert_map) - loop ))
printf '%-34s %8d %8s\n' "invert_map(m)" "$ours" "1.00"
for case in comprehension copy; do
    theirs=$(( $(per_call "$case") - loop ))
    label=$([ "$case" = copy ] && echo "m.copy()" || echo "{v: k for k, v in m.items()}")
    printf '%-34s %8d %8s\n' "$label" "$theirs" "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')"
done
