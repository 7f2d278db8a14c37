"""invert_map: binding its one argument, the exact-dict check, the inversion walk."""

import collections
import random
import sys
import types
import unittest

import _testcapi

import support  # noqa: F401  (puts the build tree on sys.path)
from quorin_data.fields import TUSHARE_FLD_TO_VENDOR, invert_map
from support import (ALLOCATION_FAILURE_SCAN, FAILURE_HELPERS, HOST_FACTS, own_entries, raised, run_fresh,
                     skip_unless_host_survives_failed_dict_growth, variant_dir)

NAME = "quorin_data.fields.invert_map"
AT_BINDING = [["quorin_data/fields.py", 72, NAME]]
AT_INVERSION = [["quorin_data/fields.py", 73, NAME]]
NOTE = ("Note that invert_map is deliberately stricter than PEP 484 type hints and rejects subclasses of "
        "built-in types. To pass subclasses, build the module with argument typing from annotations "
        "switched off (cmake -DQUORIN_ANNOTATION_TYPING=OFF).")


def comprehension(mapping):
    return {v: k for k, v in mapping.items()}


def identities(mapping):
    return [(id(k), id(v)) for k, v in mapping.items()]


class EqualName(str):
    """A keyword name of a str subclass that compares by the host's str equality."""
    __hash__ = str.__hash__


class RaisingName(str):
    def __eq__(self, other):
        raise LookupError("name cannot be compared")
    __hash__ = str.__hash__


MAPPING = {"a": "x"}
RUNTIME_MAPPING = "".join(["map", "ping"])  # equal to "mapping" but not the interned object

COUNT_0 = "invert_map() takes exactly 1 positional argument (0 given)"
COUNT_2 = "invert_map() takes exactly 1 positional argument (2 given)"
TWICE = "invert_map() got multiple values for keyword argument 'mapping'"
OTHER = "invert_map() got an unexpected keyword argument 'other'"

# (description, positional arguments, keyword arguments, message or None for success)
BINDING_CASES = [
    ("one positional", (MAPPING,), {}, None),
    ("keyword", (), {"mapping": MAPPING}, None),
    ("keyword built at run time", (), {RUNTIME_MAPPING: MAPPING}, None),
    ("keyword of an equal str subclass", (), {EqualName("mapping"): MAPPING}, None),
    ("no arguments", (), {}, COUNT_0),
    ("two positional", (MAPPING, MAPPING), {}, COUNT_2),
    ("two positional and the keyword", (MAPPING, MAPPING), {"mapping": MAPPING}, COUNT_2),
    ("two positional and an unknown keyword", (MAPPING, MAPPING), {"other": 1}, COUNT_2),
    ("positional and the keyword", (MAPPING,), {"mapping": MAPPING}, TWICE),
    ("positional and the run-time keyword", (MAPPING,), {RUNTIME_MAPPING: MAPPING}, TWICE),
    ("positional and the str-subclass keyword", (MAPPING,), {EqualName("mapping"): MAPPING}, TWICE),
    ("unknown keyword alone", (), {"other": MAPPING}, OTHER),
    ("unknown keyword beside a positional", (MAPPING,), {"other": 1}, OTHER),
    ("unknown keyword after the keyword", (), {"mapping": MAPPING, "other": 1}, OTHER),
    ("unknown keyword before the keyword", (), {"other": 1, "mapping": MAPPING}, OTHER),
    ("unequal str-subclass keyword", (), {EqualName("other"): MAPPING}, OTHER),
]


class BindingCases:
    """Runs the binding table through one way of calling; subclasses choose the way."""

    def call(self, args, kwargs):
        raise NotImplementedError

    def test_binding_table(self):
        for description, args, kwargs, message in BINDING_CASES:
            with self.subTest(description):
                if message is None:
                    result = self.call(args, kwargs)
                    self.assertEqual(result, {"x": "a"})
                    continue
                exc = raised(TypeError, lambda: self.call(args, kwargs))
                self.assertEqual(str(exc), message)
                self.assertEqual(own_entries(exc), AT_BINDING)

    def test_type_check_comes_after_binding(self):
        # Through the entry's own binding (the literal name) and the general one (the others).
        names = {"the literal name": "mapping", "a name built at run time": RUNTIME_MAPPING,
                 "a str-subclass name": EqualName("mapping")}
        for description, name in names.items():
            with self.subTest(description):
                exc = raised(TypeError, lambda: self.call((), {name: None}))
                self.assertEqual(str(exc),
                                 "Argument 'mapping' has incorrect type (expected dict, got NoneType)")
                self.assertEqual(own_entries(exc), [])


class DirectCallTest(BindingCases, unittest.TestCase):
    def call(self, args, kwargs):
        return invert_map(*args, **kwargs)


class DunderCallTest(BindingCases, unittest.TestCase):
    def call(self, args, kwargs):
        return invert_map.__call__(*args, **kwargs)


class TypeCallSlotTest(BindingCases, unittest.TestCase):
    def call(self, args, kwargs):
        return type(invert_map).__call__(invert_map, *args, **kwargs)


class VectorcallTest(BindingCases, unittest.TestCase):
    def call(self, args, kwargs):
        names = tuple(kwargs) or None
        return _testcapi.pyobject_vectorcall(invert_map, (*args, *kwargs.values()), names)

    def test_names_the_dict_form_cannot_carry(self):
        cases = [
            ("a name that is no str", (MAPPING, 5), (5,), "invert_map() keywords must be strings"),
            ("no str name after a bad one", (1, MAPPING), ("other", 5), OTHER),
            ("the first bad name decides", (MAPPING, 1), (5, "other"), "invert_map() keywords must be strings"),
            ("an empty names tuple", (MAPPING,), (), None),
        ]
        for description, vector, names, message in cases:
            with self.subTest(description):
                if message is None:
                    self.assertEqual(_testcapi.pyobject_vectorcall(invert_map, vector, names), {"x": "a"})
                    continue
                exc = raised(TypeError, lambda: _testcapi.pyobject_vectorcall(invert_map, vector, names))
                self.assertEqual(str(exc), message)
                self.assertEqual(own_entries(exc), AT_BINDING)

    def test_failing_equality_of_a_str_subclass_name_ends_binding(self):
        for vector, names in [((MAPPING,), (RaisingName("mapping"),)),
                              ((MAPPING, MAPPING), (RaisingName("mapping"),))]:
            exc = raised(LookupError, lambda: _testcapi.pyobject_vectorcall(invert_map, vector, names))
            self.assertEqual(str(exc), "name cannot be compared")
            self.assertEqual(own_entries(exc), AT_BINDING)


class GenericCallSlotTest(unittest.TestCase):
    def test_keyword_dictionary_with_a_key_that_is_no_str(self):
        for call in (lambda: invert_map.__call__(**{5: MAPPING}),
                     lambda: invert_map.__call__(MAPPING, **{"mapping": 1, 5: 2})):
            exc = raised(TypeError, call)
            self.assertEqual(str(exc), "keywords must be strings")
            self.assertEqual(own_entries(exc), [], "the entry is never called")

    def test_keywords_keep_the_dictionary_order(self):
        exc = raised(TypeError, lambda: invert_map.__call__(**{"other": 1, "mapping": MAPPING}))
        self.assertEqual(str(exc), OTHER)


class TypeCheckTest(unittest.TestCase):
    class Sub(dict):
        pass

    def test_anything_but_an_exact_dict_is_refused(self):
        cases = [
            (None, "NoneType", False),
            ([("a", "x")], "list", False),
            (types.MappingProxyType({"a": "x"}), "mappingproxy", False),
            (collections.UserDict({"a": "x"}), "UserDict", False),
            (self.Sub(a="x"), "Sub", True),
            (collections.OrderedDict(a="x"), "collections.OrderedDict", True),
            (collections.defaultdict(int), "collections.defaultdict", True),
        ]
        for argument, type_name, noted in cases:
            with self.subTest(type_name):
                exc = raised(TypeError, lambda: invert_map(argument))
                self.assertEqual(str(exc), f"Argument 'mapping' has incorrect type (expected dict, got {type_name})")
                self.assertEqual(getattr(exc, "__notes__", None), [NOTE] if noted else None)
                self.assertEqual(own_entries(exc), [])

    def test_isinstance_hooks_play_no_part(self):
        class Pretender(type):
            def __instancecheck__(cls, instance):
                return True

        class Fake(metaclass=Pretender):
            pass

        class Deep(collections.OrderedDict):
            pass

        for argument, noted in [(Fake(), False), (Deep(), True)]:
            exc = raised(TypeError, lambda: invert_map(argument))
            self.assertEqual(getattr(exc, "__notes__", None), [NOTE] if noted else None)

    def test_the_note_goes_on_the_type_error_only(self):
        # Fails one allocation after another of a refused call: where the TypeError
        # cannot be made, the MemoryError in its place does not get the note. The calls
        # run in a function, whose handler binds the exception without allocating (a
        # module-level one stores it into the namespace, which may have to grow).
        got = run_fresh(f"""
            import _testcapi
            from quorin_data.fields import invert_map
            class Sub(dict):
                pass
            argument, seen = Sub(), set()
            def attempt(n):
                _testcapi.set_nomemory(n, n + 1)
                try:
                    invert_map(argument)
                except Exception as exc:
                    _testcapi.remove_mem_hooks()
                    seen.add((type(exc).__name__, {NOTE!r} in getattr(exc, "__notes__", ())))
                _testcapi.remove_mem_hooks()
            for n in range(40):  # the last ones fail no allocation of the call
                attempt(n)
            report(sorted(seen))
        """)
        self.assertIn(["MemoryError", False], got)
        self.assertIn(["TypeError", True], got)
        self.assertNotIn(["MemoryError", True], got)

    def test_lenient_build_passes_subclasses(self):
        got = run_fresh("""
            import collections, types
            from quorin_data.fields import invert_map
            class Sub(dict):
                pass
            results = [invert_map(Sub(a="x")), invert_map(collections.OrderedDict(a="x", b="y"))]
            try:
                invert_map(types.MappingProxyType({}))
                refused = None
            except TypeError as exc:
                refused = str(exc)
            report({"results": [[type(r).__name__, list(r.items())] for r in results], "refused": refused})
        """, path=variant_dir("lenient"))
        self.assertEqual(got["results"], [["dict", [["x", "a"]]], ["dict", [["x", "a"], ["y", "b"]]]])
        self.assertEqual(got["refused"], "Argument 'mapping' has incorrect type (expected dict, got mappingproxy)")


class InversionTest(unittest.TestCase):
    def assertInvertsLikeTheComprehension(self, mapping):
        result = invert_map(mapping)
        expected = comprehension(mapping)
        self.assertIs(type(result), dict)
        self.assertIsNot(result, mapping)
        self.assertEqual(identities(result), identities(expected))

    def test_examples(self):
        a, b, c, x, y = "a", "b", "c", "x" * 3, "y" * 3
        empty = {}
        self.assertEqual(invert_map(empty), {})
        self.assertIsNot(invert_map(empty), empty)
        self.assertEqual(identities(invert_map({a: x, b: y})), [(id(x), id(a)), (id(y), id(b))])
        duplicated = {a: x, b: y, c: "".join(["xx", "x"])}
        self.assertEqual(identities(invert_map(duplicated)), [(id(x), id(c)), (id(y), id(b))])
        self.assertEqual(identities(invert_map({a: 1, b: True})), [(id(1), id(b))])
        self.assertEqual(invert_map(TUSHARE_FLD_TO_VENDOR)["amount"], "PX_TURNOVER")

    def test_against_the_comprehension_on_generated_dicts(self):
        rng = random.Random(20261222)
        pool = ["a", "b", "c", "PX_OPEN", "".join(["PX_", "OPEN"]), 1, 1.0, True, 0, False, 0.0, -1, 2 ** 70,
                None, (1, "a"), (1.0, "a"), frozenset({1}), frozenset({True}), b"a", 3 + 0j, float("inf")]
        for _ in range(3000):
            size = rng.choice([0, 1, 2, 3, 6, 8, 20, 100])
            mapping = {}
            for _ in range(size):
                mapping[rng.choice(pool + [object()])] = rng.choice(pool + [object()])
            self.assertInvertsLikeTheComprehension(mapping)

    def test_argument_is_never_changed(self):
        mapping = {"a": "x", "b": "x", 1: True}
        before = identities(mapping)
        invert_map(mapping)
        self.assertEqual(identities(mapping), before)

    def test_unhashable_value(self):
        # In the host's own words for a dict store, which a comprehension meets too.
        exc = raised(TypeError, lambda: invert_map({"a": "x", "b": []}))
        self.assertEqual(str(exc), HOST_FACTS["unhashable_key"].format(type="list"))
        self.assertEqual(str(exc), str(raised(TypeError, lambda: comprehension({"a": "x", "b": []}))))
        self.assertEqual(own_entries(exc), AT_INVERSION)

    def test_exceptions_from_hash_and_eq_of_values(self):
        class BadHash:
            def __hash__(self):
                raise ArithmeticError("hash refused")

        class BadEq:
            def __hash__(self):
                return hash("x")

            def __eq__(self, other):
                raise KeyError("eq refused")

        for mapping, kind in [({"a": BadHash()}, ArithmeticError), ({"a": "x", "b": BadEq()}, KeyError)]:
            exc = raised(kind, lambda: invert_map(mapping))
            self.assertEqual(own_entries(exc), AT_INVERSION)

    def test_result_that_cannot_be_made(self):
        got = run_fresh(FAILURE_HELPERS, """
            import _testcapi
            from quorin_data.fields import invert_map
            empty = {}
            held = [{} for _ in range(300)]  # empties the host's free list of dicts
            _testcapi.set_nomemory(0, 1)
            try:
                invert_map(empty)
                outcome = None
            except MemoryError as exc:
                _testcapi.remove_mem_hooks()
                outcome = describe(exc)
            _testcapi.remove_mem_hooks()
            report(outcome)
        """)
        self.assertEqual((got["type"], got["entries"]), ("MemoryError", AT_INVERSION))


class Meddler:
    """A value whose hash meddles with the argument once, while invert_map stores it."""

    def __init__(self, target, action):
        self.target, self.action = target, action

    def __hash__(self):
        action, self.action = self.action, None
        if action is not None:
            action(self.target)
        return 1


class MeddlingText(str):
    """A str subclass value that meddles as Meddler does, and hashes as its text."""

    def __new__(cls, target, action):
        self = super().__new__(cls, "meddling")
        self.target, self.action = target, action
        return self

    def __hash__(self):
        Meddler.__hash__(self)
        return str.__hash__(self)


class MeddlingNumber(int):
    """An int subclass value that meddles as Meddler does, and hashes as its number."""

    def __new__(cls, target, action):
        self = super().__new__(cls, -7)
        self.target, self.action = target, action
        return self

    def __hash__(self):
        Meddler.__hash__(self)
        return int.__hash__(self)


class SizeGuardTest(unittest.TestCase):
    def meddled(self, action, position, size=4, kind=Meddler):
        mapping = {f"k{i}": f"v{i}" for i in range(size)}
        mapping[f"k{position}"] = kind(mapping, action)
        return mapping

    def test_growth_during_any_store_raises(self):
        def grow(target):
            target["added"] = "value"

        for position in range(4):  # 3 is the last entry: the guard also runs before the final step
            with self.subTest(position=position):
                exc = raised(RuntimeError, lambda: invert_map(self.meddled(grow, position)))
                self.assertEqual(str(exc), "dictionary changed size during iteration")
                self.assertEqual(own_entries(exc), AT_INVERSION)
                with self.assertRaises(RuntimeError):
                    comprehension(self.meddled(grow, position))

    def test_a_value_that_runs_code_after_a_long_run_of_plain_values(self):
        # Values of exact str and int run no code when stored; the first value that can
        # must find the walk guarded, wherever it stands.
        def grow(target):
            target["added"] = "value"

        # Subclasses of str and int run code of their own: only the exact types are quiet.
        size = 1000
        for kind in (Meddler, MeddlingText, MeddlingNumber):
            for position in (0, size // 2, size - 1):
                with self.subTest(kind=kind.__name__, position=position):
                    exc = raised(RuntimeError, lambda: invert_map(self.meddled(grow, position, size, kind)))
                    self.assertEqual(own_entries(exc), AT_INVERSION)
                    mixed = self.meddled(grow, position, size, kind)
                    mixed.update((f"n{i}", i) for i in range(size))  # ints run no code either
                    with self.assertRaises(RuntimeError):
                        invert_map(mixed)

    def test_user_code_sees_the_same_references_on_every_path(self):
        # Inside __hash__: the references to the argument, to the key of the entry and to
        # the value itself, counted beyond those outside the call.
        class Counting:
            def __hash__(self):
                seen.append((sys.getrefcount(mapping) - outside[0], sys.getrefcount(key) - outside[1],
                             sys.getrefcount(self) - outside[2]))
                return 1

        size, counts = 100, {}
        for position in (0, size - 1):
            for path in ("positional", "keyword"):
                seen, key, value = [], "".join(["k", str(position)]), Counting()
                mapping = {key if i == position else f"k{i}": value if i == position else f"v{i}"
                           for i in range(size)}
                outside = (sys.getrefcount(mapping), sys.getrefcount(key), sys.getrefcount(value))
                if path == "positional":
                    invert_map(mapping)
                else:
                    invert_map(mapping=mapping)
                counts[position, path] = seen
        # The same on each path and at each position, and the same as the guarded walk has always shown.
        self.assertEqual(counts, {case: [(3, 2, 3)] for case in counts})

    def test_shrinking_raises_too(self):
        with self.assertRaises(RuntimeError):
            invert_map(self.meddled(lambda target: target.pop("k0"), 2))

    def test_replacing_a_value_raises_nothing_and_the_walk_sees_the_new_value(self):
        def replace(target):
            target["k3"] = "replaced"

        for position in range(4):
            with self.subTest(position=position):
                result = invert_map(self.meddled(replace, position))
                expected = comprehension(self.meddled(replace, position))
                self.assertEqual(list(map(type, result)), list(map(type, expected)))
                self.assertEqual([v for v in result.values()], [v for v in expected.values()])

    def test_argument_and_entries_survive_being_dropped_by_user_code(self):
        holder = {}

        class Dropper:
            def __hash__(self):
                # Drops every other reference to the argument, its key and this value.
                holder.clear()
                return 7

        def run():
            mapping = {"k" + "ey": Dropper(), "b": "y"}
            holder["m"] = mapping
            return invert_map(holder["m"])

        result = run()
        self.assertEqual(list(result.values()), ["key", "b"])


class FailedStoreTest(unittest.TestCase):
    def test_a_failed_store_releases_the_result_once(self):
        # Fails one allocation after another of a call whose result grows. The result holds a
        # reference to every object of the argument stored so far: after a failed call none
        # may have one more. A result released twice is freed twice, which the sanitized run
        # reports: the guarded walk's first value fills the host's free list of dicts, so that
        # the result goes back to the allocator.
        got = run_fresh("""
            import sys, _testcapi
            from quorin_data.fields import invert_map
            keys = ["".join(["k", str(i)]) for i in range(200)]
            values = ["".join(["v", str(i)]) for i in range(200)]
            def counts():
                return [sys.getrefcount(o) for o in keys + values]
            class Filler:
                def __hash__(self):
                    [{} for _ in range(200)]
                    return 1
            outcomes = {}
            for walk, first in (("quiet", values[0]), ("guarded", Filler())):
                mapping = dict(zip(keys, [first] + values[1:]))
                before, failures = counts(), 0
                for n in range(1, 600):  # the last ones fail no allocation of the call
                    _testcapi.set_nomemory(n, n + 1)
                    try:
                        invert_map(mapping)
                    except MemoryError:
                        failures += 1
                    _testcapi.remove_mem_hooks()
                outcomes[walk] = [failures >= 3, counts() == before]
            report(outcomes)
        """)
        self.assertEqual(got, {"quiet": [True, True], "guarded": [True, True]})


class TracebackEntryTest(unittest.TestCase):
    def test_entries_are_added_when_the_namespace_lacks_builtins_or_name(self):
        for name in ("__builtins__", "__name__"):
            with self.subTest(name):
                got = run_fresh(FAILURE_HELPERS, f"""
                    import quorin_data.fields as m
                    del vars(m)[{name!r}]
                    found = []
                    for call in (lambda: m.invert_map(), lambda: m.invert_map({{"a": []}})):
                        try:
                            call()
                        except TypeError as exc:
                            found += own_entries(exc)
                    report(found)
                """)
                self.assertEqual(got, AT_BINDING + AT_INVERSION)

    def test_a_key_that_rebinds_builtins_while_the_entry_is_made(self):
        # The namespace's __builtins__ is a module that only the namespace holds, and a key
        # placed before __name__ compares with it (a lookup of __name__ would run its __eq__),
        # where it rebinds __builtins__. The entry's frame must hold the namespace's
        # __builtins__ and __name__, read without running that __eq__; with only str keys,
        # its globals are the namespace itself.
        rebinding_key = """
            import builtins, types, weakref
            class Collider:
                armed = False
                def __hash__(self):
                    return hash("__name__")
                def __eq__(self, other):
                    if Collider.armed:
                        Collider.armed = False
                        Collider.ran = True
                        namespace["__builtins__"] = builtins  # frees the private builtins
                    return False
            private = None
            def plant(target):
                global namespace, private
                if private is not None:
                    return  # planted already
                namespace = target
                module = types.ModuleType("private_builtins")
                vars(module).update(vars(builtins))
                private = weakref.ref(module)
                namespace["__builtins__"] = module
                del module
                name = namespace.pop("__name__")
                namespace[Collider()] = None
                namespace["__name__"] = name
                Collider.armed = True
        """
        plain_namespace = """
            import builtins, weakref
            def plant(target):
                global namespace, private
                namespace = target
                private = weakref.ref(builtins)
            class Collider:
                ran = False
        """
        call = """
            import quorin_data.fields as m
            plant(vars(m))
            run, kind = m.invert_map, TypeError
        """
        import_ = """
            import sys, types
            class Typing(types.ModuleType):
                @property
                def Dict(self):  # line 4 fails, with the namespace planted
                    plant(vars(sys.modules["quorin_data.fields"]))
                    raise AttributeError("Dict")
            sys.modules["typing"] = Typing("typing")
            run, kind = lambda: __import__("quorin_data.fields"), ImportError
        """
        cases = {
            "a call, str keys only": (plain_namespace, call, AT_BINDING, True),
            "a call, a key that rebinds __builtins__": (rebinding_key, call, AT_BINDING, False),
            "the import, a key that rebinds __builtins__": (rebinding_key, import_,
                                                            [["quorin_data/fields.py", 4, "init quorin_data.fields"]],
                                                            False),
        }
        for description, (namespace, setup, entries, globals_are_namespace) in cases.items():
            with self.subTest(description):
                got = run_fresh(FAILURE_HELPERS, namespace, setup, """
                    import traceback
                    Collider.ran = False
                    try:
                        run()
                    except kind as exc:
                        frame = next(f for f, _ in traceback.walk_tb(exc.__traceback__)
                                     if f.f_code.co_filename == "quorin_data/fields.py")
                        builtins_alive = private() is not None
                        report({"entries": own_entries(exc), "eq_ran": Collider.ran, "builtins_alive": builtins_alive,
                                "frame_builtins": builtins_alive and frame.f_builtins is vars(private()),
                                "globals_are_namespace": frame.f_globals is namespace,
                                "name": frame.f_globals.get("__name__")})
                """, timeout=60)
                self.assertEqual(got, {"entries": entries, "eq_ran": False, "builtins_alive": True,
                                       "frame_builtins": True, "globals_are_namespace": globals_are_namespace,
                                       "name": "quorin_data.fields"})

    # Code for a fresh interpreter: the namespace lacks __builtins__, so the entry's frame
    # looks it up, and a key hashing as "__builtins__" raises `entry_error` there;
    # invert_map({"a": Value()}) fails with `call_error`, raised by the value's __hash__.
    ENTRY_ERROR = """
        import quorin_data.fields as m
        namespace = vars(m)
        del namespace["__builtins__"]
        class Collider:
            def __hash__(self):
                return hash("__builtins__")
            def __eq__(self, other):
                raise entry_error
        namespace[Collider()] = None
        class Value:
            def __hash__(self):
                raise call_error
        def run():
            try:
                m.invert_map({"a": Value()})
            except BaseException as exc:
                return exc
    """

    def test_an_error_while_the_entry_is_made_carries_the_call_s_own_exception(self):
        got = run_fresh(FAILURE_HELPERS, self.ENTRY_ERROR, """
            entry_error = LookupError("namespace refused")
            try:
                m.invert_map()
            except LookupError as exc:
                report(describe(exc) | {"context": [type(exc.__context__).__name__, str(exc.__context__)]})
        """)
        self.assertEqual(got, {"type": "LookupError", "message": "namespace refused", "entries": [],
                               "notes": None, "context": ["TypeError", COUNT_0]})

    def test_the_chain_of_an_entry_s_error(self):
        # (how the call's exception and its chain are made, which exception the entry raises,
        # the names along __context__ from the exception raised, at most six)
        cases = {
            "the entry's error in the call's chain": (
                "entry = LookupError('entry'); call = ValueError('call'); call.__context__ = entry",
                "entry", ["entry", "call"]),
            "a cycle in the call's chain that misses its start": (
                "entry = LookupError('entry'); call = ValueError('call'); a = KeyError('a'); b = KeyError('b'); "
                "call.__context__ = a; a.__context__ = b; b.__context__ = a",
                "entry", ["entry", "call", "a", "b", "a", "b"]),
            "the call's own exception from the entry": (
                "call = ValueError('call')", "call", ["call"]),
        }
        for description, (errors, entry_error, chain) in cases.items():
            with self.subTest(description):
                got = run_fresh(f"""
                    {errors}
                    call_error, entry_error = call, {entry_error}
                """, self.ENTRY_ERROR, """
                    names, link = [], run()
                    while link is not None and len(names) < 6:
                        names.append(link.args[0])
                        link = link.__context__
                    report(names)
                """, timeout=60)  # a walk that misses the cycle never ends
                self.assertEqual(got, chain)

    def test_an_entry_that_fails_lets_the_call_s_traceback_go(self):
        # The frame of the value's failing __hash__, and its locals, live only as long as
        # the call's exception does.
        got = run_fresh(self.ENTRY_ERROR, """
            import gc, weakref
            entry_error, call_error = LookupError("entry"), ValueError("call")
            class Witness:
                pass
            witnesses = []
            def hash_with_a_local(self):
                witness = Witness()
                witnesses.append(weakref.ref(witness))
                raise call_error
            Value.__hash__ = hash_with_a_local
            exc = run()
            kept = [type(exc).__name__, type(exc.__context__).__name__, witnesses[0]() is not None]
            del exc, call_error, entry_error
            gc.collect()
            report(kept + [witnesses[0]() is not None])
        """)
        self.assertEqual(got, ["LookupError", "ValueError", True, False])

    def test_an_entry_that_cannot_be_made_lets_its_own_error_through(self):
        # Fails one allocation after another of a call whose entry is cached already: where
        # the entry's frame cannot be made, its MemoryError reaches the caller, without an entry.
        got = run_fresh(FAILURE_HELPERS, """
            import _testcapi
            from quorin_data.fields import invert_map
            outcomes = set()
            for n in range(40):  # the last ones fail no allocation of the call
                _testcapi.set_nomemory(n, n + 1)
                try:
                    invert_map()
                except Exception as exc:
                    _testcapi.remove_mem_hooks()
                    outcomes.add((type(exc).__name__, len(own_entries(exc))))
                _testcapi.remove_mem_hooks()
            report(sorted(outcomes))
        """)
        self.assertIn(["MemoryError", 0], got)
        self.assertIn(["TypeError", 1], got)
        self.assertNotIn(["TypeError", 0], got)

    def test_an_entry_made_while_another_is_made_keeps_the_cache_in_order(self):
        # Making a code object runs the code watchers; the error of this one reaches
        # sys.unraisablehook, which fails a call at line 72 while the entry for 73 is made.
        got = run_fresh("""
            import sys, _testcapi
            from quorin_data.fields import invert_map
            def entry_code(exc):
                tb = exc.__traceback__
                while tb.tb_frame.f_code.co_filename != "quorin_data/fields.py":
                    tb = tb.tb_next
                return tb.tb_frame.f_code
            inner = []
            def hook(unraisable):
                if not inner:
                    inner.append(None)
                    try:
                        invert_map()
                    except TypeError as exc:
                        inner[0] = entry_code(exc)
            sys.unraisablehook = hook
            watcher = _testcapi.add_code_watcher(2)  # raises for every code object made
            try:
                invert_map({"a": []})
            except TypeError as exc:
                outer = entry_code(exc)
            _testcapi.clear_code_watcher(watcher)
            codes = []
            for call in (lambda: invert_map(), lambda: invert_map({"a": []})):
                try:
                    call()
                except TypeError as exc:
                    codes.append(entry_code(exc))
            report([inner[0] is not None, codes[0] is inner[0], codes[1] is outer])
        """)
        self.assertEqual(got, [True, True, True])

    def test_an_entry_cached_for_one_line_is_not_reused_for_another(self):
        got = run_fresh(FAILURE_HELPERS, """
            from quorin_data.fields import invert_map
            found = []
            for call in (lambda: invert_map({"a": []}), lambda: invert_map(), lambda: invert_map({"a": []})):
                try:
                    call()
                except TypeError as exc:
                    found += own_entries(exc)
            report(found)
        """)
        self.assertEqual(got, AT_INVERSION + AT_BINDING + AT_INVERSION)


class LineSeventyTwoTest(unittest.TestCase):
    def test_line_72_under_both_function_names_in_one_process(self):
        # Fails single allocations of the import until one fails while invert_map is made,
        # then calls it wrongly: the cached import entry for line 72 must not be reused.
        skip_unless_host_survives_failed_dict_growth(self)
        got = run_fresh(FAILURE_HELPERS, ALLOCATION_FAILURE_SCAN, """
            try:
                module.invert_map()
            except TypeError as exc:
                called = own_entries(exc)
            report({"import": sorted({e[1] for entries in seen for e in entries if e[2] == "init quorin_data.fields"}),
                    "call": called})
        """)
        # The failures that single allocations can cause, each at its statement's line: the
        # import steps (1), the namespace growing while a name is stored (on 3.12, at 9 and
        # 63), a map made or growing while its entries go in, at the map's first-entry line
        # (27, 45), and the making of invert_map (72). Which of the body's allocations need
        # new memory, where the others reuse what the host's free lists hold, depends on the
        # host and on what the process did before (3.15 and the sanitized runs differ), so
        # each line is checked to be one where a failure of the import is reported.
        statement_lines = {4, 7, 8, 9, 10, 11, 12, 13, 15, 18, 26, 35, 44, 55, 63}
        first_entry_lines = {19, 27, 36, 45, 56, 64}
        lines = set(got["import"])
        self.assertLessEqual(lines, {1, 72} | statement_lines | first_entry_lines)
        self.assertLessEqual({1, 72}, lines)
        self.assertTrue(lines & statement_lines and lines & first_entry_lines, lines)
        self.assertEqual(got["call"], AT_BINDING)


if __name__ == "__main__":
    unittest.main()
