"""Runs test files under an interpreter built with ThreadSanitizer, against copies of the
module built with it, and fails on any report in which the module's own code takes part.

    python tsan_check.py --build-dir DIR [--suppressions FILE] [TEST_MODULE ...]

The interpreter is the one that runs this script (a free-threaded CPython configured
--with-thread-sanitizer); DIR is a build of the module for it with QUORIN_THREAD_SANITIZER.
Every process that the tests start writes its reports beside the others. A report counts
when one of its two accesses has a frame in the module's shared object between the access
and the nearest Python code; the rest belong to the host (its own suppressions, given with
--suppressions, and HOST_RACES below hold back the known ones) and are only counted.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = ("test_free_threading", "test_threads", "test_leaks")
# Races of the host that its own suppressions do not hold back yet, each shown by plain Python
# on 3.14.7t; the stress tests meet them beside the module's import.
HOST_RACES = [
    # type.__subclasses__() walks a type's dict of subclasses without the lock under which
    # PyType_Ready adds to it: threads listing object.__subclasses__() while others run
    # type("X", (), {}) report it within a second.
    "race:_PyType_GetSubclasses",
]
# The frames of the interpreter's own evaluation loop: above one, Python code called the access.
PYTHON_FRAME = re.compile(r"_PyEval_EvalFrameDefault|_PyEval_EvalFrame\b")
FRAME = re.compile(r"^\s+#\d+ ")
# The headers of the stacks of an access (the two of a race, or a lock's), not of the
# allocation or the thread creation that a report also shows.
ACCESS = re.compile(r"^  (?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size|^  Mutex .* acquired")


def reports(text):
    """The reports of one log, each as its list of lines."""
    blocks = text.split("==================")
    return [block.strip("\n").splitlines() for block in blocks if "WARNING: ThreadSanitizer:" in block]


def involves_module(report, module_file):
    """Whether an access of `report` runs in the module's own code: a frame in its shared
    object before the first frame of Python code in that access's stack."""
    stack = None
    for line in report:
        if ACCESS.match(line):
            stack = []
            continue
        if stack is None:
            continue
        if not FRAME.match(line):
            if stack:
                stack = None  # the stack ended: the next header starts another
            continue
        if PYTHON_FRAME.search(line):
            stack = None
            continue
        if module_file in line:
            return True
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True, help="a build of the module with QUORIN_THREAD_SANITIZER")
    parser.add_argument("--suppressions", help="the host's own suppressions (Tools/tsan/ of its sources)")
    parser.add_argument("--timeout", type=float, default=1500, help="seconds that the test run may take")
    parser.add_argument("--log-dir", help="keep every process's reports here (default: a scratch directory)")
    parser.add_argument("tests", nargs="*", default=TESTS, help="test modules to run (default: %(default)s)")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    package = os.path.join(build_dir, "quorin_data")
    module_file = next(name for name in os.listdir(package) if name.startswith("fields.") and name.endswith(".so"))

    with tempfile.TemporaryDirectory() as scratch:
        if options.log_dir:
            os.makedirs(options.log_dir, exist_ok=True)
            scratch = os.path.abspath(options.log_dir)
        settings = [f"log_path={os.path.join(scratch, 'tsan')}", "exitcode=0", "halt_on_error=0",
                    "second_deadlock_stack=1"]
        suppressions = os.path.join(scratch, "suppressions.txt")
        with open(suppressions, "w") as combined:
            if options.suppressions:
                with open(options.suppressions) as host_own:
                    combined.write(host_own.read() + "\n")
            combined.write("\n".join(HOST_RACES) + "\n")
        settings.append(f"suppressions={suppressions}")
        env = dict(os.environ, QUORIN_BUILD_DIR=build_dir, QUORIN_VARIANTS_DIR=os.path.join(build_dir, "variants"),
                   TSAN_OPTIONS=" ".join(settings))
        try:
            run = subprocess.run([sys.executable, "-m", "unittest", *options.tests], cwd=HERE, env=env,
                                 capture_output=True, text=True, timeout=options.timeout)
            outcome, output = run.returncode, run.stdout + run.stderr
        except subprocess.TimeoutExpired as expired:
            outcome, output = "timeout", f"still ran after {options.timeout} s\n{expired.stderr or ''}"
        found = []
        for path in sorted(glob.glob(os.path.join(scratch, "tsan.*"))):
            with open(path, errors="replace") as log:
                found += reports(log.read())
    own = [report for report in found if involves_module(report, module_file)]
    for report in own:
        print("\n".join(report), end="\n\n")
    print(f"{len(found)} ThreadSanitizer reports in the run of {', '.join(options.tests)}; "
          f"{len(own)} involve quorin_data.fields")
    if outcome != 0:
        print(f"the tests failed ({outcome}):\n{output[-4000:]}")
        return 1
    if own:
        return 1
    print("no ThreadSanitizer report involves quorin_data.fields")
    return 0


if __name__ == "__main__":
    sys.exit(main())
