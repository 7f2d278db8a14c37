"""Times python -m quorin_data.rename on a large file of daily bars, beside cat and
the full-parse copy (csv.reader into csv.writer) that it replaces; its start-up,
beside the import of the module alone; and many small files renamed in one run,
beside sed -i over the same files.

    python rename_bench.py BUILD_DIR [--megabytes N] [--rounds N] [--files N]
                           [--loop-files N] [--scratch DIR]

Every figure is the median of the rounds, taken in turn with its peers in the same
run, so that their ratios hold on a busy machine; each run that writes files starts
once the disk has written back what the runs before it wrote. Peak memory (the
child's maximum resident set) is given for the file and for one a quarter of its
size. The package's compiled bytecode is written once before the timed runs, as
the first run of an installed copy does (PYTHONDONTWRITEBYTECODE is dropped for
the children), so that both sides of the start-up row import compiled modules.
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
RENAMED = "ts_code,trade_date,PX_OPEN,PX_HIGH,PX_LOW,PX_LAST,PX_VOLUME,PX_TURNOVER\n"
# What a user would write for the many files: the header's first line replaced in place.
SED = f"1s/^{HEADER.strip()}$/{RENAMED.strip()}/"
# A small daily file: the header and a month of bars.
DAILY = (HEADER + "".join(ROW.format(date=20240102 + day) for day in range(20))).encode()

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


def make_daily(directory, count):
    """`count` small daily files in `directory`, as they were before any renaming."""
    os.makedirs(directory, exist_ok=True)
    names = [f"{n:05d}.csv" for n in range(count)]
    for name in names:
        with open(os.path.join(directory, name), "wb") as out:
            out.write(DAILY)
    return names


def timed(argv, env, stdout=subprocess.DEVNULL, cwd=None, sync=True, before=None):
    """Seconds and peak resident KiB of one run of argv, after `before` (untimed), which
    starts with nothing left to write back of the runs before it."""
    if before is not None:
        before()
    if sync:
        os.sync()
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd)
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
    parser.add_argument("--files", type=int, default=5000, help="small daily files renamed in one run")
    parser.add_argument("--loop-files", type=int, default=200, help="the first of them renamed by a shell loop")
    parser.add_argument("--scratch", default=None, help="where the files go (default: a new temporary folder)")
    options = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.abspath(options.build_dir))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    subprocess.run([sys.executable, "-m", "quorin_data.rename", "--list"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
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
            # Where no file is replaced: no old file to free, nothing for the file system to do at the rename.
            "rename to a new file": lambda: timed(tool + [big, out], env, before=lambda: os.remove(out)),
            "cat to a new file": lambda: timed(["sh", "-c", 'cat "$0" > "$1"', big, out], env,
                                               before=lambda: os.remove(out)),
        }
        results = {name: [] for name in cases}
        for _ in range(options.rounds):
            for name, case in cases.items():
                results[name].append(case())
        seconds = {name: statistics.median(s for s, _ in runs) for name, runs in results.items()}
        small_peak = max(timed(tool + [small, out], env)[1] for _ in range(options.rounds))
        big_peak = max(peak for _, peak in results["rename to a file"])
        heads = [head_one(tool + [big], env) for _ in range(options.rounds)]
        starts = start_up(tool, os.path.join(scratch, "one_row.csv"), env, options.rounds)
        many = many_files(tool, os.path.join(scratch, "daily"), env, options)

    print(f"{size / (1 << 20):.0f} MiB of daily bars, median of {options.rounds} rounds")
    print(f"{'case':<24} {'seconds':>8} {'MB/s':>8}")
    for name, value in seconds.items():
        print(f"{name:<24} {value:8.3f} {size / value / 1e6:8.0f}")
    print()
    print(f"full parse / rename to a file:   {seconds['full parse to a file'] / seconds['rename to a file']:6.1f}  "
          "(target: at least 10)")
    print(f"rename / cat, to a file:         {seconds['rename to a file'] / seconds['cat to a file']:6.2f}  "
          "(target: at most 1.3)")
    print(f"rename / cat, to a pipe:         {seconds['rename to a pipe'] / seconds['cat to a pipe']:6.2f}  "
          "(target: at most 1.5)")
    print(f"rename / cat, to a new file:     {seconds['rename to a new file'] / seconds['cat to a new file']:6.2f}  "
          "(no target: what is left without a file to replace)")
    print(f"peak memory: {small_peak / 1024:.1f} MiB for {small_size / (1 << 20):.0f} MiB, "
          f"{big_peak / 1024:.1f} MiB for {size / (1 << 20):.0f} MiB  (target: the same)")
    print(f"| head -1: {max(heads):.3f} s at the most  (target: well under a second)")
    print()
    print(f"start-up: the command on a one-row file {starts['command'] * 1000:.1f} ms, "
          f"import quorin_data.fields {starts['import'] * 1000:.1f} ms, python -c pass {starts['pass'] * 1000:.1f} ms")
    print(f"command / import of the module:  {starts['command'] / starts['import']:6.2f}  (target: at most 1.5)")
    print()
    loop_files = min(options.loop_files, options.files)
    print(f"{options.files} small daily files ({len(DAILY)} bytes each): --in-place in one run "
          f"{many['in place']:.3f} s, sed -i in one run {many['sed']:.3f} s")
    print(f"--in-place / sed -i:             {many['in place'] / many['sed']:6.2f}  (target: at most 1)")
    print(f"the first {loop_files} files: a shell loop of single runs {many['loop']:.3f} s, "
          f"sed -i in one run {many['loop sed']:.3f} s")
    print(f"shell loop / sed -i:             {many['loop'] / many['loop sed']:6.2f}  "
          f"({many['loop'] / loop_files * 1000:.1f} ms a file)")


def start_up(tool, path, env, rounds, runs=20):
    """Median seconds of the command on a one-row file to /dev/null, of importing the
    module alone and of an empty interpreter, run in turn."""
    with open(path, "wb") as out:
        out.write((HEADER + ROW.format(date=20240102)).encode())
    cases = {
        "command": tool + [path],
        "import": [sys.executable, "-c", "import quorin_data.fields"],
        "pass": [sys.executable, "-c", "pass"],
    }
    seconds = {name: [] for name in cases}
    for _ in range(rounds * runs):
        for name, argv in cases.items():
            seconds[name].append(timed(argv, env, sync=False)[0])
    return {name: statistics.median(values) for name, values in seconds.items()}


def many_files(tool, directory, env, options):
    """Median seconds of renaming the small files in place: in one run, with sed -i in
    one run, and (over the first few) with a shell loop of single runs and sed -i."""
    names = make_daily(directory, options.files)
    loop_names = names[:options.loop_files]
    loop = 'for f in "$@"; do "$0" -m quorin_data.rename tushare "$f" "$f" || exit 1; done'
    cases = {
        "in place": (names, lambda files: tool + ["--in-place", *files]),
        "sed": (names, lambda files: ["sed", "-i", SED, *files]),
        "loop": (loop_names, lambda files: ["sh", "-c", loop, sys.executable, *files]),
        "loop sed": (loop_names, lambda files: ["sed", "-i", SED, *files]),
    }
    seconds = {name: [] for name in cases}
    for _ in range(options.rounds):
        for name, (files, argv) in cases.items():
            make_daily(directory, len(files))
            seconds[name].append(timed(argv(files), env, cwd=directory)[0])
            with open(os.path.join(directory, files[-1]), "rb") as renamed:
                if not renamed.read().startswith(RENAMED.encode()):
                    sys.exit(f"{name} did not rename {files[-1]}")
    return {name: statistics.median(values) for name, values in seconds.items()}


if __name__ == "__main__":
    main()
