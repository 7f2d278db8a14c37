"""Shared helpers: where the built module is, and fresh interpreters to run it in."""

import json
import os
import subprocess
import sys
import sysconfig
import textwrap
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("QUORIN_BUILD_DIR", os.path.join(HERE, os.pardir, "build"))
VARIANTS_DIR = os.environ.get("QUORIN_VARIANTS_DIR", os.path.join(BUILD_DIR, "variants"))

if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)


HOST = sys.version_info[:2]
# A build without the global lock (3.13t, 3.14t) has the version of its row and may differ
# from it in the entries of the row's "free_threaded" dict.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# What the hosts that the module builds for show differently, one row per host, keyed by
# (major, minor); everything else is the same on all. A new host is one row more.
#   other_version: the minor version that the other_version copy claims, so that it warns
#   code: the code bytes of invert_map as (unit, opcode name, argument) rows, NOP 0 elsewhere
#         (3.13 follows each JUMP_BACKWARD with a cache unit, 3.15 each RESUME too), and the
#         stack size that the host gives it (3.13 raises 0 to 1)
#   traced_lines: the line events [line, offset] that a tracer binding "k" at the first two
#         events of line 73 sees (3.13 reports a backward jump at the jump itself; 3.15's
#         first line event waits for the unit after RESUME's cache)
#   monitored: what sys.monitoring reports for that code ([event, line, offset or jump]),
#         under a LINE callback that binds "k" through the frame at line 73: 3.12's f_locals
#         is a copy, so the raise comes at once; from 3.13 on (PEP 667) the binding holds, and
#         the jump leads back to the raise
#   unhashable_key: the message of a dict store whose key is unhashable, for a key of type
#         {type} (3.14 names the dict key)
#   module_slots: the numbers of Py_mod_create and Py_mod_exec (3.15 renumbers the slots), and
#         on a free-threaded host that of Py_mod_gil after them
#   gil_slot: the value of that last slot: Py_MOD_GIL_NOT_USED (1) where the module declares that
#         it runs without the GIL; none where the host has the GIL
#   deferred_annotations: functions keep __annotate__ of their own beside __annotations__, and
#         annotationlib reads them in its formats (PEP 649 and 749, 3.14); so does invert_map:
#         each assignment clears the other, the attribute dictionary plays no part, and
#         __annotate__ reads the same object, which makes a new dict on each call. Before,
#         invert_map keeps __annotate__ in its attribute dictionary, and a read without one
#         there gives a new placeholder that returns the annotations themselves
#   non_dict_annotate: the message when __annotate__ gives no dict, for a result of type {type}
#         (3.14 and 3.15 have words of their own for a def's)
#   has_attr_reports: the host's PyObject_HasAttr sends the error it swallows to
#         sys.unraisablehook (3.13), which the module's own silent check must not do
#   lazy_imports: the host has `lazy import` and -X lazy_imports (PEP 810, 3.15)
#   overlapping_imports: two imports of one name can run at once: a thread that reads the entry
#         of a failing import before its removal, and that import's spec after it, takes no
#         module lock (3.15's lock manager), so other threads may be handed the module of an
#         import still under way, registered; pure-Python modules show the same
#   gil_after_import: sys._is_gil_enabled() after the import (True where the host has no such
#         call): a free-threaded host keeps the GIL off, since the module declares Py_mod_gil
#   releases_at_once: what the host releases goes at once; a free-threaded host holds some
#         references (to objects with deferred reference counts, as module dicts) and some memory
#         (dict storage) until every thread has passed a quiescent point: a bounded amount that
#         reference counts and tracemalloc show meanwhile
#   metatype_refusal: the shared metatype has a tp_new of its own that refuses, since the
#         host's type_new would call its missing one (3.12, 3.13); from 3.14 type_new refuses
#         itself, so a registry metatype without one is what the module makes there
#   metatype_new_refused: a registry metatype with a tp_new of its own is refused, since the
#         module would lift it while it makes the function type, where another thread could see
#         it lifted (a free-threaded host); elsewhere nothing else runs meanwhile
HOST_ROWS = {
    (3, 12): {
        "other_version": "3.13",
        "code": [(0, "RESUME", 0), (3, "DELETE_FAST", 1), (4, "JUMP_BACKWARD", 2), (29, "JUMP_BACKWARD", 27)],
        "stack_size": 0,
        "traced_lines": [[72, 2], [73, 6], [73, 6], [73, 6]],
        "monitored": [["PY_START", 0], ["LINE", 72], ["INSTRUCTION", 2], ["INSTRUCTION", 4], ["LINE", 73],
                      ["INSTRUCTION", 6], ["RAISE", 6], ["PY_UNWIND", 6]],
        "unhashable_key": "unhashable type: '{type}'",
        "module_slots": [1, 2],
        "gil_slot": [],
        "deferred_annotations": False,
        "non_dict_annotate": "__annotate__ must return a dict",
        "has_attr_reports": False,
        "lazy_imports": False,
        "overlapping_imports": False,
        "metatype_refusal": True,
        "metatype_new_refused": False,
        "releases_at_once": True,
        "gil_after_import": True,
    },
    (3, 13): {
        "other_version": "3.12",
        "code": [(0, "RESUME", 0), (3, "DELETE_FAST", 1), (4, "JUMP_BACKWARD", 3), (5, "CACHE", 0),
                 (28, "JUMP_BACKWARD", 27), (29, "CACHE", 0)],
        "stack_size": 1,
        "traced_lines": [[72, 2], [73, 6], [73, 8], [73, 8]],
        "monitored": [["PY_START", 0], ["LINE", 72], ["INSTRUCTION", 2], ["INSTRUCTION", 4], ["LINE", 73],
                      ["INSTRUCTION", 6], ["INSTRUCTION", 8], ["JUMP", 8, 6], ["INSTRUCTION", 6], ["RAISE", 6],
                      ["PY_UNWIND", 6]],
        "unhashable_key": "unhashable type: '{type}'",
        "module_slots": [1, 2],
        "gil_slot": [],
        "deferred_annotations": False,
        "non_dict_annotate": "__annotate__ must return a dict",
        "has_attr_reports": True,
        "lazy_imports": False,
        "overlapping_imports": False,
        "metatype_refusal": True,
        "metatype_new_refused": False,
        "releases_at_once": True,
        "gil_after_import": True,
    },
    (3, 14): {
        "other_version": "3.12",
        "code": [(0, "RESUME", 0), (3, "DELETE_FAST", 1), (4, "JUMP_BACKWARD", 3), (5, "CACHE", 0),
                 (28, "JUMP_BACKWARD", 27), (29, "CACHE", 0)],
        "stack_size": 1,
        "traced_lines": [[72, 2], [73, 6], [73, 8], [73, 8]],
        "monitored": [["PY_START", 0], ["LINE", 72], ["INSTRUCTION", 2], ["INSTRUCTION", 4], ["LINE", 73],
                      ["INSTRUCTION", 6], ["INSTRUCTION", 8], ["JUMP", 8, 6], ["INSTRUCTION", 6], ["RAISE", 6],
                      ["PY_UNWIND", 6]],
        "unhashable_key": "cannot use '{type}' as a dict key (unhashable type: '{type}')",
        "module_slots": [1, 2],
        "gil_slot": [],
        "deferred_annotations": True,
        "non_dict_annotate": "__annotate__ returned non-dict of type '{type}'",
        "has_attr_reports": True,
        "lazy_imports": False,
        "overlapping_imports": False,
        "metatype_refusal": False,
        "metatype_new_refused": False,
        "releases_at_once": True,
        "gil_after_import": True,
        "free_threaded": {
            "module_slots": [1, 2, 4],
            "gil_slot": [1],
            "metatype_new_refused": True,
            "releases_at_once": False,
            "gil_after_import": False,
        },
    },
    (3, 15): {
        "other_version": "3.12",
        "code": [(0, "RESUME", 0), (1, "CACHE", 0), (3, "DELETE_FAST", 1), (4, "JUMP_BACKWARD", 3), (5, "CACHE", 0),
                 (28, "JUMP_BACKWARD", 27), (29, "CACHE", 0)],
        "stack_size": 1,
        "traced_lines": [[72, 4], [73, 6], [73, 8], [73, 8]],
        "monitored": [["PY_START", 0], ["LINE", 72], ["INSTRUCTION", 4], ["LINE", 73], ["INSTRUCTION", 6],
                      ["INSTRUCTION", 8], ["JUMP", 8, 6], ["INSTRUCTION", 6], ["RAISE", 6], ["PY_UNWIND", 6]],
        "unhashable_key": "cannot use '{type}' as a dict key (unhashable type: '{type}')",
        "module_slots": [84, 85],
        "gil_slot": [],
        "deferred_annotations": True,
        "non_dict_annotate": "__annotate__() must return a dict, not {type}",
        "has_attr_reports": True,
        "lazy_imports": True,
        "overlapping_imports": True,
        "metatype_refusal": False,
        "metatype_new_refused": False,
        "releases_at_once": True,
        "gil_after_import": True,
    },
}


def host_facts(host=HOST, free_threaded=FREE_THREADED):
    """The row of `host`, with its free-threaded entries over it on a build without the lock."""
    if host not in HOST_ROWS:
        raise LookupError(f"support.HOST_ROWS has no row for CPython {host[0]}.{host[1]}: "
                          "say there what that host does")
    row = dict(HOST_ROWS[host])
    overrides = row.pop("free_threaded", {})
    if free_threaded:
        row.update(overrides)
    return row


HOST_FACTS = host_facts()

# The environment under which the host hands each object's memory back at once, so that a
# block freed too early is reused (or seen by a memory checker) at once: the raw allocator.
# A free-threaded host has only mimalloc, whose pages it frees only once every thread has
# passed a quiescent point.
RAW_ALLOCATOR = {} if FREE_THREADED else {"PYTHONMALLOC": "malloc"}

# Code for a fresh interpreter, or for exec() here: `twin`, invert_map written in Python, a def
# with the same name, annotations (texts), file, line, docstring and globals (a copy of the
# module's namespace), as the host makes one. What a host's function does, it shows.
PYTHON_TWIN = """\
import quorin_data.fields as _fields
_twin_namespace = dict(vars(_fields))
exec(compile("\\n" * 71 + "def invert_map(mapping: 'Dict[str, str]') -> 'Dict[str, str]':\\n"
             "    return {v: k for k, v in mapping.items()}\\n", "quorin_data/fields.py", "exec"), _twin_namespace)
twin = _twin_namespace["invert_map"]
twin.__doc__ = _fields.invert_map.__doc__
"""


def python_twin():
    """A new `twin` (see PYTHON_TWIN) in this process."""
    namespace = {}
    exec(PYTHON_TWIN, namespace)
    return namespace["twin"]


# CPython 3.13.0's dict.setdefault, when the dict cannot grow for want of memory, counts
# the entry that it did not store; the dict's next growth reads that entry and crashes.
# This plain Python shows it; the host's own type creation and the module's registry meet
# it too, wherever a scan fails one allocation after another of the import.
FAILED_DICT_GROWTH = """\
import _testcapi, types
d = vars(types.ModuleType("registry"))  # five keys: the next one makes it grow
for n in range(10):
    _testcapi.set_nomemory(n, n + 1)
    try:
        d.setdefault("".join(["a", "key"]), None)
    except Exception:
        pass
    _testcapi.remove_mem_hooks()
d.update((str(i), i) for i in range(20))  # grows it again
"""
_host_survives_failed_dict_growth = None


def skip_unless_host_survives_failed_dict_growth(test):
    """Skips `test` (a TestCase) where the host itself crashes after a failed dict growth."""
    global _host_survives_failed_dict_growth
    if _host_survives_failed_dict_growth is None:
        crashed = run_fresh(FAILED_DICT_GROWTH, expect_crash=True).returncode
        _host_survives_failed_dict_growth = crashed == 0
    if not _host_survives_failed_dict_growth:
        test.skipTest(f"CPython {sys.version.split()[0]} crashes in dict.setdefault after a failed growth "
                      "(support.FAILED_DICT_GROWTH shows it in plain Python)")


def variant_dir(name):
    """The package parent of a copy of the module built with other options."""
    return os.path.join(VARIANTS_DIR, name)


def module_path(package_parent=BUILD_DIR):
    """The path of the built extension file under a package parent."""
    package = os.path.join(package_parent, "quorin_data")
    for name in os.listdir(package):
        if name.startswith("fields.") and name.endswith(".so"):
            return os.path.join(package, name)
    raise FileNotFoundError(f"no built fields module in {package}")


# Code that every fresh interpreter starts with: report() prints one JSON
# document that run_fresh() hands back.
_PRELUDE = """\
import json as _json, sys as _sys
def report(value):
    _sys.stdout.write("\\n@@report@@" + _json.dumps(value) + "\\n")
"""


class FreshInterpreterError(AssertionError):
    pass


def run_fresh(*parts, path=BUILD_DIR, options=(), env=None, expect_crash=False, timeout=300):
    """Runs the code `parts`, one after the other, in a new interpreter with
    `path` first on sys.path.

    Returns what the code passed to report(). A non-zero exit fails the test
    with the child's output, unless expect_crash is set; so does a child that
    runs longer than `timeout` seconds.
    """
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = path
    child_env.pop("PYTHONWARNINGS", None)
    child_env.update(env or {})
    source = "\n".join(textwrap.dedent(part) for part in (_PRELUDE, *parts))
    try:
        result = subprocess.run([sys.executable, *options, "-c", source], capture_output=True, text=True,
                                env=child_env, cwd=HERE, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        raise FreshInterpreterError(f"fresh interpreter still ran after {timeout} s\n--- stdout\n{expired.stdout}\n"
                                    f"--- stderr\n{expired.stderr}") from None
    if result.returncode != 0 and not expect_crash:
        raise FreshInterpreterError(
            f"fresh interpreter exited with {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    reports = [line[len("@@report@@"):] for line in result.stdout.splitlines() if line.startswith("@@report@@")]
    if expect_crash:
        return result
    if not reports:
        raise FreshInterpreterError(f"no report\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    return json.loads(reports[-1])


# Helpers that fresh interpreters import to describe an exception.
FAILURE_HELPERS = """\
import traceback as _traceback
def entries(exc):
    return [[f.filename, f.lineno, f.name] for f in _traceback.extract_tb(exc.__traceback__)]
def own_entries(exc):
    return [e for e in entries(exc) if e[0] == "quorin_data/fields.py"]
def describe(exc):
    return {"type": type(exc).__name__, "message": str(exc), "entries": own_entries(exc),
            "notes": getattr(exc, "__notes__", None)}
"""


def own_entries(exc):
    """The traceback entries that the module itself added, as [file, line, name]."""
    return [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "quorin_data/fields.py"]


def raised(kind, call):
    """Calls `call` and returns the `kind` exception it raised, with its traceback
    (assertRaises drops the traceback, and with it the module's entries)."""
    try:
        call()
    except kind as exc:
        return exc
    raise AssertionError(f"{kind.__name__} not raised")


# Code for a fresh interpreter: an import that fails at line 4 (a typing without Dict), after
# which typing is itself again; a later import starts anew.
FAILED_IMPORT = """\
import sys as _sys, types as _types
_sys.modules["typing"] = _types.ModuleType("typing")
try:
    import quorin_data.fields
except ImportError:
    pass
del _sys.modules["typing"]
"""


# Code for a fresh interpreter: fails one allocation of the module's exec step after
# another until an import succeeds, leaving that module in `module`, the entries of
# each MemoryError on the way in `seen` and every other failure, as "Type: message", in
# `others` (needs FAILURE_HELPERS). Once the shared types exist, later attempts get
# further, so the scan starts once more from the first allocation.
ALLOCATION_FAILURE_SCAN = """\
import _imp, importlib.util, sys, _testcapi
import typing, zlib, warnings
_spec = importlib.util.find_spec("quorin_data.fields")
seen, others, _restarted, _n = [], [], False, 0
while True:
    _n += 1
    module = importlib.util.module_from_spec(_spec)
    _testcapi.set_nomemory(_n, _n + 1)
    try:
        _imp.exec_dynamic(module)
    except MemoryError as exc:
        _testcapi.remove_mem_hooks()
        seen.append(own_entries(exc))
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        others.append(f"{type(exc).__name__}: {exc}")
    else:
        _testcapi.remove_mem_hooks()
        break
    sys.modules.pop("quorin_data.fields", None)
    _registry = sys.modules.get("_quorin_data_shared_types-layout2")
    if not _restarted and _registry and sum(isinstance(v, type) for v in vars(_registry).values()) == 2:
        _restarted, _n = True, 0
"""
