"""Runs the module's import, the import's failure paths and thousands of calls under
valgrind's memcheck, and fails on any memory error in which the module takes part.

    python valgrind_check.py [--build-dir DIR] [--calls N] [--timeout SECONDS]

Every workload runs in its own interpreter with PYTHONMALLOC=malloc, so that
memcheck sees each object (a free-threaded host has only mimalloc). An error counts when one of its stack frames lies in
the module's shared object; errors wholly inside the host are listed apart.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

from support import ALLOCATION_FAILURE_SCAN, FAILED_DICT_GROWTH, FAILURE_HELPERS, RAW_ALLOCATOR

HERE = os.path.dirname(os.path.abspath(__file__))
REGISTRY = "_quorin_data_shared_types-layout2"

CALLS = """
import sys
sys.path.insert(0, {here!r})
import fuzz_invert_map
from quorin_data.fields import invert_map, TUSHARE_FLD_TO_VENDOR
for n in range({calls}):
    invert_map(TUSHARE_FLD_TO_VENDOR)
    invert_map(mapping={{"a": n, n: "a"}})
    for bad in ((), (1, 2), ([],), (None,)):
        try:
            invert_map(*bad)
        except TypeError:
            pass
    try:
        invert_map({{"a": []}})
    except TypeError:
        pass
fuzz_invert_map.run(invert_map, {calls} // 2, seed=11)
repr(invert_map); invert_map.__annotations__; invert_map.__annotate__(1); invert_map.__reduce__()
"""

# Failing calls whose entries take the namespace's __builtins__ and __name__ into globals
# of the module's own, since it holds a key that is no str; then with __builtins__ missing.
ENTRIES_BESIDE_OTHER_KEYS = """
import quorin_data.fields as m
namespace = vars(m)
namespace[5] = None
for missing in (False, True):
    if missing:
        del namespace["__builtins__"]
    for n in range(200):
        for bad in ((), ({"a": []},)):
            try:
                m.invert_map(*bad)
            except TypeError:
                pass
"""

# Each provokes one failure of the import; the import is expected to raise.
FAILING_IMPORTS = {
    "zlib unavailable": "import sys; sys.modules['zlib'] = None",
    "typing without Dict": "import sys, types; sys.modules['typing'] = types.ModuleType('typing')",
    "registry entry that is no type": f"import sys, types; m = types.ModuleType({REGISTRY!r}); "
                                      f"m.exported_function_type = 5; sys.modules[{REGISTRY!r}] = m",
    "registry type of another size": f"import sys, types; m = types.ModuleType({REGISTRY!r}); "
                                     f"m.exported_function = type('t', (), {{}}); sys.modules[{REGISTRY!r}] = m",
}

ALLOCATION_FAILURES = FAILURE_HELPERS + ALLOCATION_FAILURE_SCAN + 'module.invert_map({"a": "b"})\n'

SERIOUS = {"InvalidRead", "InvalidWrite", "InvalidFree", "MismatchedFree", "UninitCondition", "UninitValue",
           "SyscallParam", "ClientCheck", "InvalidMemPool", "Overlap"}


def workloads(build_dir, variants_dir, calls):
    yield "import and calls", build_dir, CALLS.format(here=HERE, calls=calls)
    yield "entries beside a non-str key", build_dir, ENTRIES_BESIDE_OTHER_KEYS
    for name, setup in FAILING_IMPORTS.items():
        yield name, build_dir, setup + "\ntry:\n    import quorin_data.fields\nexcept Exception:\n    pass\n"
    yield "version warning made an error", os.path.join(variants_dir, "other_version"), (
        "import warnings\nwarnings.simplefilter('error')\n"
        "try:\n    import quorin_data.fields\nexcept RuntimeWarning:\n    pass\n")
    yield "second interpreter refused", build_dir, (
        "import _testcapi\nimport quorin_data.fields\n_testcapi.run_in_subinterp('import quorin_data.fields')\n")
    if subprocess.run([sys.executable, "-c", FAILED_DICT_GROWTH], capture_output=True, timeout=300).returncode == 0:
        yield "single allocation failures", build_dir, ALLOCATION_FAILURES
    else:
        print(f"single allocation failures left out: CPython {sys.version.split()[0]} crashes in "
              "dict.setdefault after a failed growth (support.FAILED_DICT_GROWTH)", flush=True)


def errors_of(xml_path, module_file):
    ours, host = [], []
    for error in ElementTree.parse(xml_path).getroot().iter("error"):
        kind = error.findtext("kind")
        frames = [(frame.findtext("obj") or "", frame.findtext("fn") or "?") for frame in error.iter("frame")]
        text = f"{kind}: {error.findtext('what') or error.findtext('xwhat/text')}\n" + "\n".join(
            f"    {fn} ({os.path.basename(obj)})" for obj, fn in frames[:12])
        if kind in SERIOUS and any(os.path.basename(obj) == module_file for obj, _ in frames):
            ours.append(text)
        elif kind in SERIOUS:
            host.append(text)
    return ours, host


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_build = os.environ.get("QUORIN_BUILD_DIR", os.path.join(HERE, os.pardir, "build"))
    parser.add_argument("--build-dir", default=default_build)
    parser.add_argument("--variants-dir", default=None)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--timeout", type=float, default=300,
                        help="seconds that one workload may run before it is stopped and counted as failed")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    variants_dir = os.path.abspath(options.variants_dir or os.environ.get("QUORIN_VARIANTS_DIR")
                                   or os.path.join(build_dir, "variants"))
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("valgrind is not installed (apt-get install valgrind)")
    package = os.path.join(build_dir, "quorin_data")
    module_file = next(name for name in os.listdir(package) if name.startswith("fields.") and name.endswith(".so"))

    found = 0
    with tempfile.TemporaryDirectory() as scratch:
        for number, (name, path, code) in enumerate(workloads(build_dir, variants_dir, options.calls)):
            xml_path = os.path.join(scratch, f"{number}.xml")
            env = dict(os.environ, PYTHONPATH=path, **RAW_ALLOCATOR)
            env.pop("LD_PRELOAD", None)
            try:
                result = subprocess.run([valgrind, "--tool=memcheck", "--xml=yes", f"--xml-file={xml_path}",
                                         "--track-origins=yes", "--leak-check=no", sys.executable, "-c", code],
                                        env=env, capture_output=True, text=True, timeout=options.timeout)
            except subprocess.TimeoutExpired:
                print(f"{name:<34} still running after {options.timeout} s: stopped", flush=True)
                found += 1
                continue
            try:
                ours, host = errors_of(xml_path, module_file)
            except ElementTree.ParseError as exc:
                # valgrind itself did not finish its report
                print(f"{name:<34} exit {result.returncode}: no complete report ({exc})\n{result.stderr[-3000:]}")
                found += 1
                continue
            status = "ok" if result.returncode == 0 else f"exit {result.returncode}"
            print(f"{name:<34} {status:<8} module errors: {len(ours)}  host-only errors: {len(host)}", flush=True)
            if result.returncode != 0:
                print(result.stderr[-3000:])
                found += 1
            for text in ours:
                print(text)
            found += len(ours)
    if found:
        sys.exit(f"{found} memory errors or failed workloads involve quorin_data.fields")
    print("no memory error involves quorin_data.fields")


if __name__ == "__main__":
    main()
