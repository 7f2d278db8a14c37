"""Times python -m quorin_data.rename on a large file of daily bars, beside cat and
the full-parse copy (csv.reader into csv.writer) that it replaces.

    python rename_bench.py BUILD_DIR [--megabytes N] [--rounds N] [--scratch DIR]

Every figure is the median of the rounds, taken in turn with its peers in the same
run, so that their ratios hold on a busy machine; each run starts once the disk has
written back what the runs before it wrote. Peak memory (the child's maximum
resident set) is given for the file and for one a quarter of its size.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROW = "600519.SH,{date},1715.00,1718.19,1678.10,1685.01,32155.68,5436697.12\n"
HEADER = "ts_code,trade_date,open,high,low,close,vol,amount\n"

FULL_PARSE = """\
import csv, sys
reader = csv.reader(open(sys.argv[1], newline="", encoding="utf-8"))
writer = csv.writer(open(sys.argv[2], "w", newline="", encoding="utf-8"), lineterminator="\\n")
writer.writerow(next(reader))
writer.writerows(reader)
"""


def make_bars(path, megabytes):
    block = "".join(ROW.format(date=20240102 + i % 28) for i in range(10_000)).encode()
    with open(path, "wb") as out:
        out.write(HEADER.encode())
        for _ in range(max(1, megabytes * (1 << 20) // len(block))):
            out.write(block)
    return os.path.getsize(path)


def timed(argv, env, stdout=subprocess.DEVNULL):
    """Seconds and peak resident KiB of one run of argv, which starts with nothing left
    to write back of the runs before it."""
    os.sync()
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{argv} failed: {process.stderr.read().decode()}")
    process.stderr.close()
    return seconds, usage.ru_maxrss


def head_one(argv, env):
    """Seconds until `argv | head -1` has its line and the command has ended."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdout.readline()
    process.stdout.close()
    process.wait()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--megabytes", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch", default=None, help="where the files go (default: a new temporary folder)")
    options = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.abspath(options.build_dir))
    with tempfile.TemporaryDirectory(dir=options.scratch) as scratch:
        big, small = os.path.join(scratch, "bars.csv"), os.path.join(scratch, "quarter.csv")
        size = make_bars(big, options.megabytes)
        small_size = make_bars(small, options.megabytes // 4)
        out = os.path.join(scratch, "out.csv")
        tool = [sys.executable, "-m", "quorin_data.rename", "tushare"]
        cases = {
            "rename to a file": lambda: timed(tool + [big, out], env),
            "rename to a pipe": lambda: timed(["sh", "-c", '"$0" -m quorin_data.rename tushare "$1" | cat > /dev/null',
                                               sys.executable, big], env),
            "cat to a pipe": lambda: timed(["sh", "-c", 'cat "$0" | cat > /dev/null', big], env),
            "cat to a file": lambda: timed(["sh", "-c", 'cat "$0" > "$1"', big, out], env),
            "full parse to a file": lambda: timed([sys.executable, "-c", FULL_PARSE, big, out], env),
        }
        results = {name: [] for name in cases}
        for _ in range(options.rounds):
            for name, case in cases.items():
                results[name].append(case())
        seconds = {name: statistics.median(s for s, _ in runs) for name, runs in results.items()}
        small_peak = max(timed(tool + [small, out], env)[1] for _ in range(options.rounds))
        big_peak = max(peak for _, peak in results["rename to a file"])
        heads = [head_one(tool + [big], env) for _ in range(options.rounds)]

    print(f"{size / (1 << 20):.0f} MiB of daily bars, median of {options.rounds} rounds")
    print(f"{'case':<24} {'seconds':>8} {'MB/s':>8}")
    for name, value in seconds.items():
        print(f"{name:<24} {value:8.3f} {size / value / 1e6:8.0f}")
    print()
    print(f"full parse / rename to a file:   {seconds['full parse to a file'] / seconds['rename to a file']:6.1f}  "
          "(target: at least 10)")
    print(f"rename / cat, to a file:         {seconds['rename to a file'] / seconds['cat to a file']:6.2f}  "
          "(target: at most 1.5)")
    print(f"rename / cat, to a pipe:         {seconds['rename to a pipe'] / seconds['cat to a pipe']:6.2f}  "
          "(target: at most 1.5)")
    print(f"peak memory: {small_peak / 1024:.1f} MiB for {small_size / (1 << 20):.0f} MiB, "
          f"{big_peak / 1024:.1f} MiB for {size / (1 << 20):.0f} MiB  (target: the same)")
    print(f"| head -1: {max(heads):.3f} s at the most  (target: well under a second)")


if __name__ == "__main__":
    main()
