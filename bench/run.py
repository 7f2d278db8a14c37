"""Times quorin_data.fields beside what a user would write instead, and prints one table.

    python run.py [BUILD_DIR]

BUILD_DIR is the directory that holds the built quorin_data package (default:
../build, or $QUORIN_BUILD_DIR), and in its bench/ the two floors (or in
$QUORIN_FLOORS_DIR): the inversion body alone as a builtin function (the raw
floor) and as the vectorcall slot of a heap type's instance (the call-path
floor, the best call path that a function type of its own gets). Every figure
is a ratio to a peer measured in the same run, so the table means the same on
a slow or a busy machine.
"""

import gc
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import timeit
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                            os.environ.get("QUORIN_BUILD_DIR", os.path.join(HERE, os.pardir, "build")))
sys.path.insert(0, BUILD_DIR)
sys.path.insert(1, os.environ.get("QUORIN_FLOORS_DIR", os.path.join(BUILD_DIR, "bench")))

import call_path_floor  # noqa: E402
import raw_floor  # noqa: E402
import quorin_data.fields as fields  # noqa: E402
from quorin_data.fields import invert_map  # noqa: E402

REPEATS = 9


def comprehension(m):
    return {v: k for k, v in m.items()}


def zipped(m):
    return dict(zip(m.values(), m.keys()))


def calibrated(statement, namespace):
    timer = timeit.Timer(statement, globals=namespace)
    number, _ = timer.autorange()  # about 0.2 s
    return timer, max(1, number // 10)


def per_call_pair(ours, peer, repeats=REPEATS, statistic=statistics.median, **names):
    """Median (or another statistic) of the seconds per run of the statements `ours`
    and `peer`, timed in alternating runs of about 20 ms each, so that both see the
    same machine. Statements, not callables: a lambda around each call would add its
    own frame."""
    namespace = {"invert_map": invert_map, "comprehension": comprehension, "zipped": zipped,
                 "call_path_floor": call_path_floor.invert, "raw_floor": raw_floor.invert, **names}
    timers = [calibrated(ours, namespace), calibrated(peer, namespace)]
    runs = ([], [])
    gc.disable()
    try:
        for _ in range(repeats):
            for (timer, number), times in zip(timers, runs):
                times.append(timer.timeit(number) / number)
    finally:
        gc.enable()
    return statistic(runs[0]), statistic(runs[1])


def str_map(n):
    return {f"key{i}": f"value{i}" for i in range(n)}


def import_pair(paths, first="typing", runs=21):
    """Median time of `import quorin_data.fields` in fresh interpreters, for each
    package parent of `paths`, in alternating runs; the modules `first` and the
    package itself are imported before the clock starts, so both sides pay them alike."""
    code = (f"import {first}, time, quorin_data\n"
            "t = time.perf_counter()\n"
            "import quorin_data.fields\n"
            "print(time.perf_counter() - t)\n")
    times = [[] for _ in paths]

    def run(path):
        env = dict(os.environ, PYTHONPATH=path)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        result = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
        return float(result.stdout)

    for path in paths:
        run(path)  # writes and warms the bytecode cache
    for _ in range(runs):
        for path, seconds in zip(paths, times):
            seconds.append(run(path))
    return [statistics.median(seconds) for seconds in times]


def threaded_run(mappings, calls_each):
    """Wall time of one run: a thread per mapping, each calling invert_map on its own."""
    start = threading.Barrier(len(mappings) + 1)

    def work(m):
        start.wait()
        for _ in range(calls_each):
            invert_map(m)

    workers = [threading.Thread(target=work, args=(m,)) for m in mappings]
    for worker in workers:
        worker.start()
    start.wait()
    began = timeit.default_timer()
    for worker in workers:
        worker.join()
    return timeit.default_timer() - began


def threaded_seconds(threads, total_calls, size=1000, runs=5):
    """Wall time of `total_calls` calls of invert_map, shared out among `threads` threads
    that each invert a dict of their own: the fastest of `runs` runs."""
    mappings = [str_map(size) for _ in range(threads)]
    gc.disable()  # as for the other rows; a collection would stop every thread at once
    try:
        return min(threaded_run(mappings, total_calls // threads) for _ in range(runs))
    finally:
        gc.enable()


def peak_bytes(call, argument):
    gc.collect()
    tracemalloc.start()
    result = call(argument)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return peak


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, value, peer, peer_name, target=None, unit="us"):
        """`target` is (kind, bound): kind "max" means ratio <= bound, "min" means peer/value >= bound."""
        ratio = value / peer
        verdict = ""
        if target is not None:
            kind, bound = target
            met = ratio <= bound if kind == "max" else (1 / ratio) >= bound
            verdict = (f"<= {bound:.2f}" if kind == "max" else f">= {bound:.2f}x faster") + (
                "  met" if met else "  MISSED")
        self.rows.append((case, value, peer_name, peer, ratio, verdict, unit))

    def add_floor(self, case, statements, peer_name, target, **names):
        """A ratio to a floor, which differs from it by a per cent or two: five rounds of
        alternating runs, each taking the fastest run of either side (what the code
        costs when nothing else interferes), and the round with the median ratio."""
        rounds = sorted((per_call_pair(*statements, repeats=15, statistic=min, **names) for _ in range(5)),
                        key=lambda r: r[0] / r[1])
        self.add(case, *rounds[2], peer_name, target=target)

    def print(self):
        gil = "" if getattr(sys, "_is_gil_enabled", lambda: True)() else ", without the GIL"
        print(f"Python {platform.python_version()} ({sys.executable}), {platform.machine()}{gil}")
        print(f"{'case':<34} {'time':>11} {'peer':<30} {'peer time':>11} {'ratio':>7}  target")
        for case, value, peer_name, peer, ratio, verdict, unit in self.rows:
            scale, suffix = {"us": (1e6, "us"), "ms": (1e3, "ms"), "MB": (1 / 1e6, "MB")}[unit]
            print(f"{case:<34} {value * scale:>9.3f}{suffix} {peer_name:<30} {peer * scale:>9.3f}{suffix} "
                  f"{ratio:>7.3f}  {verdict}")


def main():
    table = Table()

    table.add("invert_map({})", *per_call_pair("invert_map(empty)", "empty.copy()", empty={}), "{}.copy()",
              target=("max", 1.5))

    # Against the floors: per call (n = 0, 6) the call-path floor, per item (n = 1000, 100000) the raw one.
    floors = {0: ("call_path_floor", "call-path floor", 1.03), 6: ("call_path_floor", "call-path floor", 1.02),
              1000: ("raw_floor", "raw floor", 1.01), 100_000: ("raw_floor", "raw floor", 1.01)}
    for n, (floor, floor_name, bound) in floors.items():
        m = fields.TUSHARE_FLD_TO_VENDOR if n == 6 else str_map(n)
        table.add_floor(f"invert_map, n={n}", ("invert_map(m)", f"{floor}(m)"), floor_name, ("max", bound), m=m)

    # n: (target against the dict.fromkeys floor, target against the comprehension)
    targets = {0: (None, None), 6: (None, ("min", 2.0)), 1000: (("max", 1.0), ("min", 1.5)),
               100_000: (("max", 1.0), ("min", 1.2))}
    for n, (floor_target, comprehension_target) in targets.items():
        m = fields.TUSHARE_FLD_TO_VENDOR if n == 6 else str_map(n)
        names = {"m": m, "values": list(m.values())}
        table.add(f"invert_map, n={n}", *per_call_pair("invert_map(m)", "dict.fromkeys(values)", **names),
                  "dict.fromkeys(values)", target=floor_target)
        table.add(f"invert_map, n={n}", *per_call_pair("invert_map(m)", "comprehension(m)", **names),
                  "{v: k for k, v in m.items()}", target=comprehension_target)
        table.add(f"invert_map, n={n}", *per_call_pair("invert_map(m)", "zipped(m)", **names),
                  "dict(zip(values, keys))")

    names = {"m": fields.TUSHARE_FLD_TO_VENDOR, "keywords": {"mapping": fields.TUSHARE_FLD_TO_VENDOR}}
    table.add_floor("invert_map(mapping=m), n=6", ("invert_map(mapping=m)", "invert_map(m)"), "invert_map(m)",
                    ("max", 1.02), **names)
    table.add("invert_map(**keywords)", *per_call_pair("invert_map(**keywords)", "invert_map(m)", **names),
              "invert_map(m)")
    table.add("invert_map.__call__(m)", *per_call_pair("invert_map.__call__(m)", "invert_map(m)", **names),
              "invert_map(m)", target=("max", 1.5))

    with tempfile.TemporaryDirectory() as twin_parent:
        twin_package = os.path.join(twin_parent, "quorin_data")
        os.mkdir(twin_package)
        shutil.copy(os.path.join(BUILD_DIR, "quorin_data", "__init__.py"), twin_package)
        shutil.copy(os.path.join(HERE, "fields_twin.py"), os.path.join(twin_package, "fields.py"))
        compiled, twin = import_pair([BUILD_DIR, twin_parent])
        table.add("import quorin_data.fields", compiled, twin, "import of the pure-Python twin",
                  target=("max", 0.5), unit="ms")
        # The same with zlib, which the module needs to unpack its strings, already loaded.
        compiled, twin = import_pair([BUILD_DIR, twin_parent], first="typing, zlib")
        table.add("import, zlib already imported", compiled, twin, "import of the pure-Python twin", unit="ms")

    # The same work on 1, 2 and 4 threads, each inverting its own dict: without the GIL it
    # spreads over the cores (up to their number); with it, it cannot.
    free_threaded = not getattr(sys, "_is_gil_enabled", lambda: True)()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    total = 4 * max(1, round(0.1 / per_call_pair("invert_map(m)", "invert_map(m)", m=str_map(1000))[0]))
    alone = threaded_seconds(1, total)
    for threads in (1, 2, 4):
        bound = 1.0 if threads == 1 else 1.5 / threads
        target = ("max", bound) if free_threaded and threads > 1 and cores >= threads else None
        table.add(f"{threads} threads, own dicts, n=1000", threaded_seconds(threads, total),
                  alone, "the same calls on 1 thread", target=target, unit="ms")

    big = str_map(1_000_000)
    table.add("peak memory, invert_map, n=1e6", peak_bytes(invert_map, big), peak_bytes(comprehension, big),
              "peak memory, comprehension", target=("max", 1.0), unit="MB")

    table.print()


if __name__ == "__main__":
    main()
