"""Every path that Python code can take through the module, repeated thousands of
times: no reference count, live object count or traced memory may grow."""

import copy
import gc
import os
import pickle
import sys
import tracemalloc
import unittest
import warnings

import _testcapi

import support  # noqa: F401  (puts the build tree on sys.path)
import quorin_data.fields as fields
from quorin_data.fields import invert_map
from support import FAILURE_HELPERS, HOST_FACTS, raised, run_fresh, variant_dir

# Functions keep __annotate__ of their own, and so does invert_map (see support.HOST_ROWS).
DEFERRED = HOST_FACTS["deferred_annotations"]

ROUNDS = 2000
WARM_UP = 100  # fills the caches that exist by design: one traceback code object per line


def failing(kind, call, *args, **kwargs):
    """An action that must raise `kind`."""
    return lambda: raised(kind, lambda: call(*args, **kwargs))


class Grower:
    def __init__(self, target):
        self.target = target

    def __hash__(self):
        self.target[len(self.target)] = 0
        return 1


class Name(str):
    __hash__ = str.__hash__


class RaisingName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("no comparison")


def keep_invert_map_as_it_is(test):
    """Gives the process's shared invert_map back, after the test, every value that the
    test may change. Its attribute dictionary, once made, stays (empty again): the host
    has no way back to none. Where functions keep __annotate__ of their own, giving it back
    clears the annotations, which it makes anew on the next read, equal to the old ones."""
    f = invert_map
    names = ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__")
    saved = {name: getattr(f, name) for name in names + (("__annotate__",) if DEFERRED else ())}
    saved_defaults = (f.__defaults__, f.__kwdefaults__)
    saved_dict = dict(f.__dict__)

    def restore():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            f.__defaults__, f.__kwdefaults__ = saved_defaults
        for name, value in saved.items():
            setattr(f, name, value)
        f.__dict__.clear()  # last: restoring __annotations__ writes "__annotate__" into it
        f.__dict__.update(saved_dict)
    test.addCleanup(restore)


def entry_code(call):
    """The code object of the entry that a failing call adds (the one cached for its line)."""
    tb = raised(Exception, call).__traceback__
    while tb.tb_frame.f_code.co_filename != "quorin_data/fields.py":
        tb = tb.tb_next
    return tb.tb_frame.f_code


class LeakTest(unittest.TestCase):
    MEASURED_WINDOWS = 6
    MEMORY_LIMIT = 4 * 1024

    def assertNoGrowth(self, action, *watched):
        """Runs `action` for windows of ROUNDS rounds: whatever is cached once
        settles in the first, anything kept per round shows in every later one.
        Memory counts the smallest growth of up to MEASURED_WINDOWS windows. A
        leak grows by the same amount in each; what the host held before tracing
        began (its caches, warmed by earlier tests) and lets go of bit by bit
        counts as growth too, but less in each window, until it is gone."""
        for _ in range(WARM_UP):
            action()
        tracemalloc.start()
        for _ in range(ROUNDS):
            action()
        gc.collect()
        references = [sys.getrefcount(o) for o in watched]
        live = len(gc.get_objects())
        growths = []
        while len(growths) < self.MEASURED_WINDOWS and min(growths, default=self.MEMORY_LIMIT) >= self.MEMORY_LIMIT:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(ROUNDS):
                action()
            gc.collect()
            growths.append(tracemalloc.get_traced_memory()[0] - before)
        grown = min(growths)
        where = "" if grown < self.MEMORY_LIMIT else "\n".join(
            f"{s.size} bytes in {s.count} blocks at {s.traceback}"
            for s in tracemalloc.take_snapshot().statistics("traceback")[:3])
        tracemalloc.stop()
        # A reference leaked per round would add ROUNDS; a host that releases some of them only
        # at its quiescent points lets a few linger (up to a dozen seen on 3.14.7t).
        slack = 0 if HOST_FACTS["releases_at_once"] else 32
        changed = [after - before for after, before in zip([sys.getrefcount(o) for o in watched], references)]
        self.assertLessEqual(max(map(abs, changed), default=0), slack, f"references were leaked: {changed}")
        self.assertLess(len(gc.get_objects()) - live, 10 * len(growths), "objects were leaked")
        self.assertLess(grown, self.MEMORY_LIMIT,
                        f"{growths} bytes more are held after each window of {ROUNDS} rounds:\n{where}")

    def test_successful_calls(self):
        for size in (0, 1, 6, 100, 1000):
            with self.subTest(size=size):
                mapping = {f"k{i}": f"v{i % 7}" for i in range(size)}
                key, value = next(iter(mapping.items()), ("", ""))
                self.assertNoGrowth(lambda: invert_map(mapping), mapping, key, value, invert_map)
        mixed = {1: 1.5, "a": (1, 2), (3,): None, 2.5: "a", frozenset(): True}
        self.assertNoGrowth(lambda: invert_map(mixed), mixed, *mixed, *mixed.values())

    def test_call_paths(self):
        mapping = {"a": "x"}
        keywords = {"mapping": mapping}
        run_time_name = "".join(["map", "ping"])
        subclass_name = Name("mapping")
        cases = {
            "keyword": lambda: invert_map(mapping=mapping),
            "unpacked": lambda: invert_map(**keywords),
            "__call__ positional": lambda: invert_map.__call__(mapping),
            "__call__ keywords": lambda: invert_map.__call__(**keywords),
            "vectorcall, run-time name": lambda: _testcapi.pyobject_vectorcall(invert_map, (mapping,), (run_time_name,)),
            "vectorcall, subclass name": lambda: _testcapi.pyobject_vectorcall(invert_map, (mapping,), (subclass_name,)),
        }
        for description, action in cases.items():
            with self.subTest(description):
                self.assertNoGrowth(action, mapping, keywords, run_time_name, subclass_name)

    def test_binding_errors(self):
        mapping = {"a": "x"}
        cases = {
            "no arguments": failing(TypeError, invert_map),
            "two arguments": failing(TypeError, invert_map, mapping, mapping),
            "two and a keyword": failing(TypeError, invert_map, mapping, mapping, mapping=mapping),
            "given twice": failing(TypeError, invert_map, mapping, mapping=mapping),
            "unexpected": failing(TypeError, invert_map, other=mapping),
            "unexpected after mapping": failing(TypeError, invert_map, mapping=mapping, other=1),
            "name that is no str": failing(TypeError, _testcapi.pyobject_vectorcall, invert_map, (mapping,), (5,)),
            "raising name": failing(LookupError, _testcapi.pyobject_vectorcall, invert_map, (mapping,),
                                    (RaisingName("mapping"),)),
            "__call__ with a key that is no str": failing(TypeError, lambda: invert_map.__call__(**{5: mapping})),
        }
        # The entry's code object, cached for line 72, is taken for each failure and given back.
        code = entry_code(invert_map)
        for description, action in cases.items():
            with self.subTest(description):
                self.assertNoGrowth(action, mapping, code)

    def test_type_check_and_inversion_errors(self):
        class Sub(dict):
            pass

        sub = Sub(a="x")
        unhashable = {"a": "x", "b": []}
        cases = {
            "None": (failing(TypeError, invert_map, None), ()),
            "list": (failing(TypeError, invert_map, [1]), ()),
            "subclass with the note": (failing(TypeError, invert_map, sub), (sub,)),
            "unhashable value": (failing(TypeError, invert_map, unhashable),
                                 (unhashable, unhashable["b"], entry_code(lambda: invert_map(unhashable)))),
        }
        for description, (action, watched) in cases.items():
            with self.subTest(description):
                self.assertNoGrowth(action, *watched)

        def grow_during_walk():
            target = {"a": "x"}
            target["b"] = Grower(target)
            failing(RuntimeError, invert_map, target)()
        self.assertNoGrowth(grow_during_walk)

    def test_entries_against_a_namespace_with_a_key_that_is_no_str(self):
        # The entry's frame then gets globals of the module's own, with the namespace's
        # __builtins__ and __name__ taken by a walk, or by a lookup where one is missing.
        namespace = vars(fields)
        builtins, name = namespace["__builtins__"], namespace["__name__"]
        namespace[5] = None
        self.addCleanup(namespace.pop, 5)
        action = failing(TypeError, invert_map)
        code = entry_code(invert_map)
        self.assertNoGrowth(action, builtins, name, code)
        del namespace["__builtins__"]
        self.addCleanup(namespace.__setitem__, "__builtins__", builtins)
        self.assertNoGrowth(action, builtins, name, code)

    def test_attribute_setters_and_deleters(self):
        keep_invert_map_as_it_is(self)
        f = invert_map
        doc = f.__doc__
        new_name = Name("other")
        annotations = f.__annotations__

        def names():
            f.__name__ = new_name
            f.__qualname__ = new_name
            f.__name__ = "invert_map"
            f.__qualname__ = "invert_map"
            failing(TypeError, setattr, f, "__name__", 5)()
            failing(TypeError, delattr, f, "__qualname__")()

        def doc_and_module():
            f.__doc__ = "x"
            del f.__doc__
            f.__module__ = 5
            del f.__module__
            f.__module__ = "quorin_data.fields"
            f.__doc__ = doc
            repr(f)

        def defaults():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                f.__defaults__ = (1,)
                f.__kwdefaults__ = {"a": 1}
                del f.__defaults__
                del f.__kwdefaults__
                failing(TypeError, setattr, f, "__defaults__", [1])()
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                failing(RuntimeWarning, setattr, f, "__defaults__", (2,))()
                failing(RuntimeWarning, delattr, f, "__kwdefaults__")()

        placeholder = f.__annotate__

        def annotate():
            f.__annotations__ = {"x": 1}
            f.__annotate__ = lambda format: {"y": format}
            f.__annotations__
            f.__annotate__ = lambda format: [format]
            failing(TypeError, getattr, f, "__annotations__")()
            f.__annotate__ = None
            del f.__annotations__
            failing(TypeError, setattr, f, "__annotate__", 5)()
            failing(TypeError, delattr, f, "__annotate__")()
            f.__annotations__ = annotations
            if DEFERRED:
                f.__annotate__ = placeholder
                f.__annotations__ = annotations  # clears __annotate__ again, as it was before
            else:
                f.__dict__.pop("__annotate__")
            f.__annotate__ and f.__annotate__(1)

        def attribute_dictionary():
            f.extra = [1]
            del f.extra
            saved = f.__dict__
            f.__dict__ = {"a": 1}
            f.__dict__ = saved
            failing(AttributeError, setattr, f, "__globals__", 1)()
            f._is_coroutine, f.__vectorcalloffset__, f.__code__, f.__closure__, f.__globals__

        class Holder:  # made once: the host itself keeps memory for every class statement
            convert = f

        def identity():
            pickle.loads(pickle.dumps(f))
            copy.deepcopy(f)
            f.__reduce__()
            failing(TypeError, Holder().convert)()

        for action in (names, doc_and_module, defaults, annotate, attribute_dictionary, identity):
            with self.subTest(action.__name__):
                self.assertNoGrowth(action, f, new_name, annotations, vars(fields))
        self.assertIs(f.__annotations__, annotations)
        if DEFERRED:
            self.assertIsNone(f.__annotate__)  # as the last assignment of __annotations__ leaves it
        self.assertEqual((f.__name__, f.__qualname__, f.__module__), ("invert_map", "invert_map", "quorin_data.fields"))



class RepeatedFailingImportTest(unittest.TestCase):
    SETTLING = 1600  # the host's import caches stop growing within this many retries
    RETRIES = 400
    LIMIT = 8 * 1024

    def test_each_retry_fails_as_the_first_and_memory_stays_bounded(self):
        cases = {
            "zlib unavailable": ("import sys; sys.modules['zlib'] = None", None),
            "typing without Dict": ("import sys, types; sys.modules['typing'] = types.ModuleType('typing')", None),
            "version warning made an error": ("import warnings; warnings.simplefilter('error', RuntimeWarning)",
                                              variant_dir("other_version")),
        }
        for description, (setup, path) in cases.items():
            with self.subTest(description):
                got = run_fresh(FAILURE_HELPERS, setup, f"""
                    import gc, os, sys, tempfile, tracemalloc
                    def attempt():
                        try:
                            import quorin_data.fields
                        except Exception as exc:
                            return describe(exc)
                    # The peer: a module written in Python whose import fails, retried the same way.
                    peer_scratch = tempfile.TemporaryDirectory()  # removed as the interpreter ends
                    peer_dir = peer_scratch.name
                    with open(os.path.join(peer_dir, "failing_peer.py"), "w") as peer_file:
                        peer_file.write("raise ImportError('peer')")
                    sys.path.append(peer_dir)
                    def peer_attempt():
                        try:
                            import failing_peer
                        except ImportError as exc:
                            return str(exc)
                    def retried(action, expected, times):
                        return all(action() == expected for _ in range(times))
                    def growth(action, expected):
                        gc.collect()
                        before = tracemalloc.get_traced_memory()[0]
                        ok = retried(action, expected, {self.RETRIES})
                        gc.collect()
                        return ok, tracemalloc.get_traced_memory()[0] - before
                    first = attempt()
                    tracemalloc.start()
                    # Caches of the host and the module's traceback entries fill in the first window;
                    # on a busy machine the host's import caches take longer, so the smallest
                    # growth of a few windows counts, while a leak grows in each.
                    same = retried(attempt, first, {self.SETTLING})
                    retried(peer_attempt, "peer", {self.SETTLING})
                    growths, peer_growths = [], []
                    while len(growths) < 4 and min(growths, default={self.LIMIT}) >= {self.LIMIT}:
                        ok, grown = growth(attempt, first)
                        same = same and ok
                        growths.append(grown)
                        peer_growths.append(growth(peer_attempt, "peer")[1])
                    report({{"first": first, "same": same, "grown": min(growths), "growths": growths,
                            "peer": min(peer_growths)}})
                """, **({"path": path} if path else {}))
                self.assertIsNotNone(got["first"], "the import must fail")
                self.assertTrue(got["same"], got["first"])
                # Anything kept per retry would add up to far more. Under the raw allocator (the
                # sanitized run) the host's own import caches take many thousands of retries to
                # settle, so only the run with the host's allocator checks the bound. A host
                # that frees only at its quiescent points (free-threaded) holds what both
                # imports freed for a while: there the module may grow as the peer does.
                if os.environ.get("PYTHONMALLOC") != "malloc":
                    bound = self.LIMIT if HOST_FACTS["releases_at_once"] else got["peer"] + self.LIMIT
                    self.assertLess(got["grown"], bound, got)


if __name__ == "__main__":
    unittest.main()
