#!/usr/bin/env bash
# Instructions per call and per item of invert_map beside its two floors (the
# same body as a builtin function, and as the vectorcall slot of a heap type's
# instance) and the dict comprehension, counted by callgrind: stable however
# busy the machine is.
#
#     bench/callgrind.sh [BUILD_DIR [PYTHON]]
#
# The floors are built into BUILD_DIR/bench (cmake --build BUILD_DIR --target
# bench_floors); QUORIN_FLOORS_DIR names another directory that holds them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:-${QUORIN_BUILD_DIR:-$here/../build}}" && pwd)"
python="${2:-${PYTHON:-}}"
if [ -z "$python" ]; then
    python="$(grep -m1 '^Python_EXECUTABLE:' "$build_dir/CMakeCache.txt" | cut -d= -f2-)"
fi
floors_dir="${QUORIN_FLOORS_DIR:-$build_dir/bench}"
if ! ls "$floors_dir"/raw_floor.*.so >/dev/null 2>&1; then
    cmake --build "$build_dir" --target bench_floors >/dev/null
fi
if ! command -v valgrind >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq && apt-get install -y -qq valgrind >/dev/null
    else
        echo "valgrind is not installed: apt-get install valgrind" >&2
        exit 1
    fi
fi

# Instructions of one run of `calls` calls of the case on a map of `n` str entries
# ("tushare": the 6-entry tushare map); the difference of two runs takes out the
# interpreter's start, the import and the making of the map. A fixed hash seed
# keeps the stores' collisions the same from run to run.
count() {
    local case="$1" n="$2" calls="$3"
    PYTHONHASHSEED=0 PYTHONPATH="$build_dir:$floors_dir" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        "$python" -c "
import call_path_floor, raw_floor
from quorin_data.fields import TUSHARE_FLD_TO_VENDOR, invert_map
def comprehension(m):
    return {v: k for k, v in m.items()}
m = TUSHARE_FLD_TO_VENDOR if '$n' == 'tushare' else {f'key{i}': f'value{i}' for i in range($n)}
call = {'invert_map': invert_map, 'call_path_floor': call_path_floor.invert, 'raw_floor': raw_floor.invert,
        'comprehension': comprehension, 'id': id}['$case']
for _ in range($calls):
    call(m)
" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# Instructions per call: the difference of a short and a long run, divided by the calls between.
per_call() {
    local case="$1" n="$2" few="$3" many="$4" low high
    low=$(count "$case" "$n" "$few")
    high=$(count "$case" "$n" "$many")
    echo $(( (high - low) / (many - few) ))
}

items=1000
loop=$(per_call id 0 1000 21000)
echo "instructions counted by callgrind; the loop and a call of id(m), $loop, are taken out of the per-call figures"
printf '%-30s %14s %14s %18s\n' case "per call, n=0" "n=6 (tushare)" "per item, n=$items"
declare -A call_cost item_cost
for case in invert_map call_path_floor raw_floor comprehension; do
    empty=$(per_call "$case" 0 1000 21000)
    six=$(per_call "$case" tushare 1000 21000)
    full=$(per_call "$case" "$items" 20 220)
    call_cost[$case]=$(( empty - loop ))
    item_cost[$case]=$(awk -v a="$full" -v b="$empty" -v n="$items" 'BEGIN { printf "%.1f", (a - b) / n }')
    label=$case
    [ "$case" = comprehension ] && label="{v: k for k, v in m.items()}"
    printf '%-30s %14d %14d %18s\n' "$label" "${call_cost[$case]}" "$(( six - loop ))" "${item_cost[$case]}"
done
echo
printf 'invert_map over the call-path floor: %d per call; over the raw floor: %d per call, %s per item\n' \
    "$(( call_cost[invert_map] - call_cost[call_path_floor] ))" \
    "$(( call_cost[invert_map] - call_cost[raw_floor] ))" \
    "$(awk -v a="${item_cost[invert_map]}" -v b="${item_cost[raw_floor]}" 'BEGIN { printf "%.1f", a - b }')"
