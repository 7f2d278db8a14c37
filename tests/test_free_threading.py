"""Many threads at once on the module's shared objects, for a bounded time: calls on
dictionaries that other threads change, failing calls that fill the traceback cache,
derivations from the function type during failing imports, and the function object's
attributes. Without the GIL (a free-threaded host) they run in parallel; with it they
interleave at the switch interval, which the tests make short."""

import os
import unittest

from support import FAILURE_HELPERS, FREE_THREADED, HOST_FACTS, run_fresh

SECONDS = float(os.environ.get("QUORIN_STRESS_SECONDS", "2"))
THREADS = 4  # of each kind
# A free-threaded host turns the GIL on while it runs an extension's create step, unless told not to.
GIL_OFF = {"PYTHON_GIL": "0"} if FREE_THREADED else {}

# Code for a fresh interpreter: run(workers, seconds) starts each worker (a function of one
# argument, an Event to stop at) on a thread of its own, stops them after `seconds`, and
# returns what they raised. A short switch interval interleaves them where the GIL is.
RUNNER = """\
import sys, threading, time, traceback
sys.setswitchinterval(1e-5)
def run(workers, seconds):
    stop, start, errors = threading.Event(), threading.Barrier(len(workers)), []
    def body(worker):
        start.wait()
        try:
            worker(stop)
        except BaseException:
            errors.append(traceback.format_exc())
    threads = [threading.Thread(target=body, args=(worker,)) for worker in workers]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join(60)
    return errors + [f"{thread.name} still runs" for thread in threads if thread.is_alive()]
"""


# Code for a fresh interpreter: failing_module() makes a module from the spec whose import
# fails at its body's last store, after invert_map is bound: a key that hashes as __test__
# raises LookupError when that store compares with it.
FAILING_MODULE = """\
import _imp, importlib.util
spec = importlib.util.find_spec("quorin_data.fields")
class Collider:
    def __hash__(self):
        return hash("__test__")
    def __eq__(self, other):
        raise LookupError("collides")
def failing_module():
    module = importlib.util.module_from_spec(spec)
    vars(module)[Collider()] = None
    return module
"""


class StressTest(unittest.TestCase):
    def run_stress(self, *parts, **options):
        got = run_fresh(FAILURE_HELPERS, RUNNER, *parts, timeout=120 + 4 * SECONDS, **options)
        self.assertEqual(got["errors"], [])
        self.assertEqual(got["gil"], HOST_FACTS["gil_after_import"])
        return got

    def test_calls_on_dictionaries_that_other_threads_change(self):
        # Each key has two values of its own, so every pair of a result tells whether it
        # is an entry that the argument held: a torn entry pairs a key with a stranger.
        got = self.run_stress(f"""
            import gc, random
            from quorin_data.fields import invert_map
            class Value:  # hashed in Python: other threads run while a call stores one
                def __init__(self, key, n):
                    self.key, self.n = key, n
                def __hash__(self):
                    return hash((self.key, self.n))
            keys = [f"k{{i}}" for i in range(48)]
            values = {{k: (f"{{k}}a", f"{{k}}b", Value(k, 0), Value(k, 1)) for k in keys}}
            # One that no thread changes, read by all: its inversion is exact every time.
            still = {{k: values[k][i % 4] for i, k in enumerate(keys)}}
            still_inverted = {{v: k for k, v in still.items()}}
            watched = keys + [v for k in keys for v in values[k]]
            before = [sys.getrefcount(o) for o in watched]
            shared = [{{k: values[k][0] for k in keys}}, {{k: values[k][2] for k in keys}}, {{}}]
            counts = {{"results": 0, "size guard": 0, "mutations": 0}}
            bad = []
            def caller(stop):
                n = 0
                while not stop.is_set():
                    n += 1
                    try:
                        result = invert_map(shared[n % len(shared)])
                    except RuntimeError as exc:
                        if str(exc) != "dictionary changed size during iteration":
                            raise
                        counts["size guard"] += 1
                        continue
                    counts["results"] += 1
                    if type(result) is not dict or any(v not in values[k] for v, k in result.items()):
                        bad.append(repr(result)[:200])
                    if n % 8 == 0 and invert_map(still) != still_inverted:
                        bad.append("the inversion of a dict that no thread changes differed")
            def mutator(stop):
                rng = random.Random(threading.get_ident())
                while not stop.is_set():
                    target = rng.choice(shared)
                    key = rng.choice(keys)
                    action = rng.random()
                    if action < 0.4:
                        target[key] = rng.choice(values[key])  # inserts, or replaces a value
                    elif action < 0.8:
                        target.pop(key, None)
                    elif action < 0.81:
                        target.clear()
                    else:
                        target.update((k, rng.choice(values[k])) for k in rng.sample(keys, 8))
                    counts["mutations"] += 1
            errors = run([caller] * {THREADS} + [mutator] * {THREADS}, {SECONDS})
            for target in shared:
                target.clear()
            gc.collect()
            leaked = [after - start for after, start in zip([sys.getrefcount(o) for o in watched], before)]
            report({{"errors": errors + bad[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "counts": counts, "leaked": max(map(abs, leaked))}})
        """)
        self.assertGreater(got["counts"]["results"], 0)
        self.assertGreater(got["counts"]["mutations"], 0)
        # A reference kept per call would show thousands; a host that releases some only at
        # its quiescent points lets a few linger.
        self.assertLessEqual(got["leaked"], 0 if HOST_FACTS["releases_at_once"] else 16)

    def test_calls_through_the_call_slot_with_keywords_that_other_threads_change(self):
        # A thread that _thread starts calls its target with the very dict that it was given,
        # and the call slot's wrapper hands that dict on: the slot copies it while others
        # add and remove keywords. A call signals its end from the value's __hash__, or, when
        # it fails, from sys.unraisablehook.
        got = self.run_stress(f"""
            import _thread, random
            from quorin_data.fields import invert_map
            done = threading.Semaphore(0)
            class Signal:
                def __hash__(self):
                    done.release()
                    return 1
            mapping = {{"k": Signal()}}
            extras = [f"extra{{i}}" for i in range(6)]
            allowed = {{"invert_map() takes exactly 1 positional argument (0 given)"}}
            allowed |= {{f"invert_map() got an unexpected keyword argument '{{k}}'" for k in extras}}
            shared = {{"mapping": mapping}}
            counts = {{"calls": 0, "mutations": 0}}
            wrong = []
            def hook(unraisable):
                if type(unraisable.exc_value) is not TypeError or str(unraisable.exc_value) not in allowed:
                    wrong.append(repr(unraisable.exc_value))
                done.release()
            sys.unraisablehook = hook
            def starter(stop):
                while not stop.is_set():
                    _thread.start_new_thread(invert_map.__call__, (), shared)
                    if not done.acquire(timeout=60):
                        raise AssertionError("a call did not end")
                    counts["calls"] += 1
            def mutator(stop):
                rng = random.Random(threading.get_ident())
                while not stop.is_set():
                    key = rng.choice(["mapping"] + extras)
                    if rng.random() < 0.5:
                        shared[key] = mapping if key == "mapping" else 1
                    else:
                        shared.pop(key, None)
                    counts["mutations"] += 1
            errors = run([starter] * {THREADS} + [mutator] * {THREADS}, {SECONDS})
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "counts": counts}})
        """)
        self.assertGreater(got["counts"]["calls"], 0)
        self.assertGreater(got["counts"]["mutations"], 0)

    def test_failing_calls_fill_the_traceback_cache_on_many_threads(self):
        # Every round starts in a fresh interpreter with an empty cache: the threads' first
        # failures at lines 72 and 73 make their code objects at once, while a code watcher
        # that raises sends each making to sys.unraisablehook, which fails a call too.
        got = self.run_stress(f"""
            import _testcapi, gc
            from quorin_data.fields import invert_map
            def entry(exc):
                found = own_entries(exc)
                tb = exc.__traceback__
                while tb is not None and tb.tb_frame.f_code.co_filename != "quorin_data/fields.py":
                    tb = tb.tb_next
                return found, tb.tb_frame.f_code if tb is not None else None
            failing = {{72: lambda: invert_map(), 73: lambda: invert_map({{"a": []}})}}
            wrong, codes = [], {{72: set(), 73: set()}}
            def fail(line):
                try:
                    failing[line]()
                except TypeError as exc:
                    found, code = entry(exc)
                    if found != [["quorin_data/fields.py", line, "quorin_data.fields.invert_map"]]:
                        wrong.append(found)
                    codes[line].add(id(code))
                    return code
                wrong.append(f"line {{line}} did not fail")
            inside = threading.local()
            def hook(unraisable):
                # Once per making: code that the failure's own reading makes (a host's
                # traceback module may compile some) comes back here too.
                if not getattr(inside, "hook", False):
                    inside.hook = True
                    try:
                        fail(72)
                    finally:
                        inside.hook = False
            sys.unraisablehook = hook
            watcher = _testcapi.add_code_watcher(2)  # raises for every code object made
            def failer(line):
                def worker(stop):
                    while not stop.is_set():
                        fail(line)
                return worker
            errors = run([failer(72), failer(73)] * {THREADS}, {SECONDS} / 2)
            _testcapi.clear_code_watcher(watcher)
            # Afterwards each line has one code object that every failure there reuses.
            kept = {{line: fail(line) for line in failing}}
            again = {{line: fail(line) for line in failing}}
            gc.collect()
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "kept": [kept[line] is again[line] for line in failing]}})
        """)
        self.assertEqual(got["kept"], [True, True])

    def test_deriving_from_the_function_type_while_imports_fail_and_retry(self):
        # Until an import succeeds, threads retry it as it fails at line 4 (a typing
        # without Dict); others look for the function type and try to derive from it.
        got = self.run_stress(f"""
            import gc, importlib, types
            REGISTRY = "_quorin_data_shared_types-layout2"
            OVERLAPPING = {HOST_FACTS["overlapping_imports"]}
            UNDER_WAY = "Module 'fields' is still being initialised. Concurrent initialisation is not supported."
            sys.modules["typing"] = types.ModuleType("typing")
            outcomes = {{"import failed": 0, "refused": 0}}
            wrong = []
            def importer(stop):
                while not stop.is_set():
                    try:
                        module = importlib.import_module("quorin_data.fields")
                    except ImportError as exc:
                        # Where imports overlap, the exec step of one meets another's under way.
                        if own_entries(exc) != [["quorin_data/fields.py", 4, "init quorin_data.fields"]] and not (
                                OVERLAPPING and str(exc) == UNDER_WAY and not own_entries(exc)):
                            wrong.append(describe(exc))
                        outcomes["import failed"] += 1
                    else:
                        # 3.12's and 3.13's import hands a thread that waited for another's
                        # import the module of that import even when it failed, as it does for
                        # any module; that one must be the failed attempt's, unregistered.
                        # Where imports overlap, it may be one still under way, registered.
                        if hasattr(module, "PX_OPEN") or (
                                sys.modules.get("quorin_data.fields") is module and not OVERLAPPING):
                            wrong.append("an import succeeded with a typing without Dict")
            def deriver(stop):
                while not stop.is_set():
                    registry = sys.modules.get(REGISTRY)
                    kinds = [t for t in object.__subclasses__() if t.__name__ == "exported_function"]
                    kinds += [getattr(registry, "exported_function", None)] if registry else []
                    for kind in filter(None, kinds):
                        for derive in (lambda: type("Derived", (kind,), {{}}), lambda: types.new_class("D", (kind,))):
                            try:
                                derive()
                            except TypeError as exc:
                                if "cannot create" not in str(exc):
                                    wrong.append(repr(exc))
                                outcomes["refused"] += 1
                            else:
                                wrong.append("a class derived from the function type")
            errors = run([importer] * {THREADS} + [deriver] * {THREADS}, {SECONDS})
            del sys.modules["typing"]
            import quorin_data.fields as fields
            gc.collect()
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "outcomes": outcomes, "works": fields.invert_map({{"a": "b"}})}})
        """)
        self.assertGreater(got["outcomes"]["import failed"], 0)
        self.assertGreater(got["outcomes"]["refused"], 0)
        self.assertEqual(got["works"], {"b": "a"})

    def test_modules_made_from_the_spec_while_imports_from_it_fail_and_retry(self):
        # The import runs from the spec, past the import lock, and fails on a zlib without
        # decompress right after it claims the module; the create steps of other threads read
        # what each attempt claims and releases, and get a module of their own or that one.
        # A free-threaded host runs each create step with the GIL on for the moment, unless it
        # is told to keep it off, as here.
        got = self.run_stress(f"""
            import _imp, gc, importlib.util, types
            spec = importlib.util.find_spec("quorin_data.fields")
            # Once first: the host's PyModuleDef_Init, which fills in the definition on its first
            # call, races with the create steps of other threads when they run without the GIL.
            importlib.util.module_from_spec(spec)
            sys.modules["zlib"] = types.ModuleType("zlib")
            outcomes = {{"import failed": 0, "made": 0}}
            wrong = []
            def importer(stop):
                while not stop.is_set():
                    try:
                        _imp.exec_dynamic(importlib.util.module_from_spec(spec))
                    except ImportError as exc:
                        if not str(exc).startswith("importing zlib.decompress failed") or own_entries(exc):
                            wrong.append(describe(exc))
                        outcomes["import failed"] += 1
                    else:
                        wrong.append("an import succeeded without zlib.decompress")
            def maker(stop):
                while not stop.is_set():
                    if type(importlib.util.module_from_spec(spec)) is not types.ModuleType:
                        wrong.append("not a module")
                    outcomes["made"] += 1
            errors = run([importer] + [maker] * {THREADS}, {SECONDS})
            del sys.modules["zlib"]
            import quorin_data.fields as fields
            gc.collect()
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "outcomes": outcomes, "works": fields.invert_map({{"a": "b"}})}})
        """, env=GIL_OFF)
        self.assertGreater(min(got["outcomes"].values()), 0)
        self.assertEqual(got["works"], {"b": "a"})

    def test_failing_imports_namespace_and_function_used_while_the_import_is_retried(self):
        # A key that hashes as __test__ fails the last store of each attempt, after invert_map
        # is bound: the failed module keeps that function. Other threads fail calls of it, which
        # read the module's texts and walk the namespace of the attempt under way, and rebind
        # the names that the attempt reads back, while the next attempts store all anew.
        # The GIL stays off in the create steps too.
        got = self.run_stress(FAILING_MODULE, f"""
            import gc
            class Sub(dict):
                pass
            NAMES = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]  # OHLCV_FIELDS reads them back
            NAME, DOC = "invert_map", "invert_map(dict mapping: Dict[str, str]) -> Dict[str, str]"
            under_way, latest, notes, wrong = [None], [None], set(), []
            outcomes = {{"import failed": 0, "calls": 0, "rebound": 0}}
            def importer(stop):
                while not stop.is_set():
                    module = failing_module()
                    under_way[0] = module
                    try:
                        _imp.exec_dynamic(module)
                    except LookupError as exc:
                        if own_entries(exc) != [["quorin_data/fields.py", 1, "init quorin_data.fields"]]:
                            wrong.append(describe(exc))
                        latest[0] = vars(module)["invert_map"]
                        outcomes["import failed"] += 1
                        # Each name read back is its text or a value that was bound to that name.
                        for i, item in enumerate(vars(module)["OHLCV_FIELDS"]):
                            if item != NAMES[i] and not (item.startswith("rebound ") and int(item[8:]) % 5 == i):
                                wrong.append(f"{{NAMES[i]}} read back as {{item!r}}")
                    else:
                        wrong.append("an import succeeded beside a colliding key")
            def caller(stop):
                while not stop.is_set():
                    f = latest[0]
                    if f is None:
                        time.sleep(0.001)
                        continue
                    # A new function makes these on first read, which threads race for.
                    if (f.__name__, f.__doc__, f._is_coroutine) != (NAME, DOC, False):
                        wrong.append(repr((f.__name__, f.__doc__, f._is_coroutine)))
                    try:
                        f(Sub())
                    except TypeError as exc:
                        notes.update(getattr(exc, "__notes__", ["no note"]))
                    try:
                        f({{"a": []}})
                    except TypeError as exc:
                        if own_entries(exc) != [["quorin_data/fields.py", 73, "quorin_data.fields.invert_map"]]:
                            wrong.append(describe(exc))
                    outcomes["calls"] += 1
            def rebinder(stop):
                n = 0
                while not stop.is_set():
                    module = under_way[0]
                    if module is None:
                        time.sleep(0.001)
                        continue
                    n += 1
                    vars(module)[NAMES[n % 5]] = f"rebound {{n}}"  # a new object each time
                    outcomes["rebound"] += 1
            errors = run([importer] + [caller] * {THREADS} + [rebinder] * {THREADS // 2}, {SECONDS})
            under_way[0] = latest[0] = None
            import quorin_data.fields as fields
            try:
                fields.invert_map(Sub())
            except TypeError as exc:
                note = exc.__notes__
            gc.collect()
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "outcomes": outcomes, "notes": sorted(notes), "note": note}})
        """, env=GIL_OFF)
        self.assertGreater(min(got["outcomes"].values()), 0)
        self.assertEqual(got["notes"], got["note"])

    def test_names_read_back_while_other_threads_rebind_them_to_objects_that_die(self):
        # OHLCV_FIELDS reads five names back from the namespace of the attempt under way, while
        # other threads rebind them, each time to a new object that dies when it is replaced:
        # the tuple must hold each one alive, never one that was finalized or freed meanwhile.
        got = self.run_stress(FAILING_MODULE, f"""
            class Value:
                __slots__ = ("n", "alive")
                def __init__(self, n):
                    self.n, self.alive = n, True
                def __del__(self):
                    # Kept a while, so that one taken after its death is seen dead, not freed.
                    self.alive = False
                    dead[self.n % len(dead)] = self
            NAMES = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]
            under_way, dead, wrong, rebound = [None], [None] * 4096, [], [0] * {THREADS}
            outcomes = {{"import failed": 0}}
            def importer(stop):
                while not stop.is_set():
                    module = failing_module()
                    under_way[0] = module
                    try:
                        _imp.exec_dynamic(module)
                    except LookupError:
                        outcomes["import failed"] += 1
                    for name, item in zip(NAMES, vars(module)["OHLCV_FIELDS"]):
                        if type(item) is Value and not getattr(item, "alive", False):
                            wrong.append(f"{{name}} read back as a Value that died")
            def rebinder(k):
                def worker(stop):
                    n = 0
                    while not stop.is_set():
                        if (module := under_way[0]) is not None:
                            n += 1
                            vars(module)[NAMES[n % 5]] = Value(n * {THREADS} + k)
                    rebound[k] = n  # counted apart: a shared count would slow the rebinding
                return worker
            errors = run([importer] + [rebinder(k) for k in range({THREADS})], {SECONDS})
            under_way[0] = None
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "outcomes": outcomes | {{"rebound": sum(rebound)}}}})
        """, env=GIL_OFF)
        self.assertGreater(min(got["outcomes"].values()), 0)

    def test_first_reads_of_a_new_function_on_many_threads(self):
        # Each failed import leaves a new function whose __doc__, __dict__ and __annotations__
        # are made on first read. The readers spin until it is published, so their first reads
        # meet; every reader must get the one object that the function then keeps.
        got = self.run_stress(FAILING_MODULE, f"""
            def new_function():
                module = failing_module()
                try:
                    _imp.exec_dynamic(module)
                except LookupError:
                    return vars(module)["invert_map"]
                raise AssertionError("an import succeeded beside a colliding key")
            READERS, END = {THREADS}, object()
            NAMES = ["__doc__", "__dict__", "__name__", "_is_coroutine", "__annotations__"]
            DOC = new_function().__doc__
            current, seen, wrong = [None], [None] * READERS, []
            read = threading.Barrier(READERS + 1)
            rounds = [0]
            def publisher(stop):
                try:
                    while not stop.is_set():
                        f = current[0] = new_function()
                        read.wait(60)
                        kept = [getattr(f, name) for name in NAMES]
                        if other := [n for i, n in enumerate(NAMES) if any(s[i] is not kept[i] for s in seen)]:
                            wrong.append(f"round {{rounds[0]}}: a reader got another {{', '.join(other)}}")
                        if (kept[0], kept[2], kept[3]) != (DOC, "invert_map", False):
                            wrong.append(repr(kept))
                        rounds[0] += 1
                finally:
                    current[0] = END
            def reader(i):
                def worker(stop):
                    last = None
                    while True:
                        while (f := current[0]) is last:
                            pass
                        if f is END:
                            return
                        last = f
                        seen[i] = [getattr(f, name) for name in NAMES]
                        read.wait(60)
                return worker
            errors = run([publisher] + [reader(i) for i in range(READERS)], {SECONDS})
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "rounds": rounds[0]}})
        """)
        self.assertGreater(got["rounds"], 0)

    def test_attributes_read_and_set_on_many_threads(self):
        got = self.run_stress(f"""
            import gc, inspect, pickle, warnings
            from quorin_data.fields import invert_map as f
            warnings.simplefilter("ignore", RuntimeWarning)
            class Name(str):
                pass
            names = ["invert_map", "renamed", Name("subclassed")]
            annotations = [{{"mapping": "Dict[str, str]"}}, {{"return": "x"}}, None]
            wrong = []
            def setter(stop):
                n = 0
                while not stop.is_set():
                    n += 1
                    f.__name__ = f.__qualname__ = names[n % 3]
                    f.__doc__ = None if n % 2 else "doc"
                    f.__defaults__ = (n,) if n % 2 else None
                    f.__kwdefaults__ = {{"n": n}} if n % 2 else None
                    f.__annotations__ = annotations[n % 3]
                    f.__annotate__ = (lambda format: {{"n": "int"}}) if n % 5 == 0 else None
                    f.__module__ = "quorin_data.fields"
                    setattr(f, f"extra{{n % 4}}", n)
                    if n % 7 == 0:
                        f.__dict__ = {{}}
            def reader(stop):
                while not stop.is_set():
                    values = (f.__name__, f.__qualname__, f.__doc__, f.__defaults__, f.__kwdefaults__,
                              f.__annotations__, f.__annotate__, f.__dict__, f._is_coroutine, f.__module__)
                    if not isinstance(values[0], str) or not isinstance(values[1], str):
                        wrong.append(repr(values[:2]))
                    repr(f), f.__reduce__(), dict(vars(f))
                    try:
                        inspect.signature(f)
                    except Exception as exc:  # a name that another thread just set
                        if not isinstance(exc, (TypeError, ValueError, NameError)):
                            raise
                    if f({{"a": "b"}}) != {{"b": "a"}}:
                        wrong.append("a call changed")
            errors = run([setter] * {THREADS} + [reader] * {THREADS}, {SECONDS})
            f.__name__ = f.__qualname__ = "invert_map"
            f.__dict__ = {{}}
            f.__annotations__ = None
            gc.collect()
            report({{"errors": errors + wrong[:3], "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                     "restored": [pickle.loads(pickle.dumps(f)) is f, f({{1: 2}})]}})
        """)
        self.assertEqual(got["restored"], [True, {"2": 1}])


if __name__ == "__main__":
    unittest.main()
