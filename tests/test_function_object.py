"""The function object that offers invert_map: its attributes, its type, pickling and binding.

Tests that change the object run in fresh interpreters, so that the shared
object of this process stays as the import made it.
"""

import asyncio
import copy
import ctypes
import dis
import functools
import inspect
import pickle
import re
import struct
import sys
import typing
import unittest
import warnings
import weakref

import support  # noqa: F401  (puts the build tree on sys.path)
import quorin_data.fields as fields
from quorin_data.fields import invert_map
from support import (ALLOCATION_FAILURE_SCAN, FAILED_IMPORT, FAILURE_HELPERS, HOST_FACTS, PYTHON_TWIN, RAW_ALLOCATOR,
                     module_path, python_twin, run_fresh, skip_unless_host_survives_failed_dict_growth, variant_dir)

DOC = "invert_map(dict mapping: Dict[str, str]) -> Dict[str, str]"
REGISTRY = "_quorin_data_shared_types-layout2"
LINE_TABLE = bytes.fromhex("d0 00 18 d0 18 2b a8 31 d8 04 0b 88 31 88 43 88 72 90 14 90 53 98 05 98 57 a0 46 a8 21")


def code_units(units):
    """Code bytes from (unit, opcode name, argument) rows: NOP 0 wherever no row says otherwise."""
    code = [dis.opmap["NOP"], 0] * 30
    for unit, name, argument in units:
        code[2 * unit:2 * unit + 2] = [dis.opmap[name], argument]
    return bytes(code)


# Raises UnboundLocalError for "k" at unit 3 (line 73); both jumps lead back there.
CODE_BYTES = code_units(HOST_FACTS["code"])
UNBOUND_K = "cannot access local variable 'k' where it is not associated with a value"
# Functions keep __annotate__ of their own, and so does invert_map (see support.HOST_ROWS).
DEFERRED = HOST_FACTS["deferred_annotations"]

# Helpers for fresh interpreters: outcome() turns a call into JSON-friendly data.
OUTCOME = """\
import warnings
def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = call()
            result = ["ok", value if isinstance(value, (str, int, type(None), list)) else repr(value)]
        except Exception as exc:
            result = [type(exc).__name__, str(exc)]
    return result + [[f"{w.category.__name__}: {w.message}" for w in caught]]
from quorin_data.fields import invert_map as f
class Text(str):
    pass
"""


# The type flags of the function type's spec and of the metatype's, as the C API numbers them.
FUNCTION_TYPE_FLAGS = ((1 << 14) | (1 << 11) | (1 << 17) | (1 << 10)  # GC, vectorcall, method descriptor, base type
                       | (1 << 8) | (1 << 7) | (1 << 4))  # immutable, no instantiation, managed dict
METATYPE_FLAGS = (1 << 8) | (1 << 7)

# Code for a fresh interpreter: type_from_spec() makes a type in the registry's name through
# the C API's PyType_FromMetaclass, with no metaclass of its own (so that of its bases), and
# read-only Py_ssize_t members at the given offsets, as the module's spec declares them.
# with_own_new() gives a type that disallows instantiation a tp_new, as its maker can only
# write it in afterwards, where a type made with a Py_tp_new slot keeps it.
TYPE_FROM_SPEC = f"""\
import ctypes, struct
class _Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]
class _Spec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(_Slot))]
class _Member(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_int), ("offset", ctypes.c_ssize_t),
                ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]
_PY_TP_NEW, _PY_TP_TRAVERSE, _PY_TP_MEMBERS, _PY_T_PYSSIZET, _PY_READONLY = 65, 71, 72, 19, 1
_from_metaclass = ctypes.pythonapi.PyType_FromMetaclass
_from_metaclass.restype = ctypes.py_object
_from_metaclass.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_Spec), ctypes.py_object]
# The host wants a traverse function for a type with Py_TPFLAGS_HAVE_GC; no instance is made.
_traverse = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)(lambda *args: 0)
_kept = []
def type_from_spec(short_name, flags, basicsize=0, offsets=(), bases=(object,), new=None):
    members = (_Member * (len(offsets) + 1))(*[_Member(n.encode(), _PY_T_PYSSIZET, o, _PY_READONLY, None)
                                               for n, o in offsets])
    slots = [_Slot(_PY_TP_MEMBERS, ctypes.cast(members, ctypes.c_void_p))] if offsets else []
    if new is not None:
        slots.append(_Slot(_PY_TP_NEW, new))
    if flags & (1 << 14):
        slots.append(_Slot(_PY_TP_TRAVERSE, ctypes.cast(_traverse, ctypes.c_void_p)))
    slots = (_Slot * (len(slots) + 1))(*slots)
    spec = _Spec(f"{REGISTRY}.{{short_name}}".encode(), basicsize, 0, flags, slots)
    _kept.append((members, slots, spec))
    return _from_metaclass(None, None, ctypes.byref(spec), bases)
def with_own_new(kind):
    new = ctypes.cast(ctypes.pythonapi.PyType_GenericNew, ctypes.c_void_p).value
    probe = type_from_spec("probe", 0, new=new)
    record = ctypes.string_at(id(probe), type.__basicsize__)
    (offset,) = [o for o in range(0, len(record), struct.calcsize("P"))
                 if struct.unpack_from("P", record, o)[0] == new]
    ctypes.c_void_p.from_address(id(kind) + offset).value = new
    return kind
"""


def vectorcall_offset():
    """Where the function object keeps its fast-call entry, whose address __vectorcalloffset__ reads."""
    size = struct.calcsize("n")
    record = ctypes.string_at(id(invert_map), type(invert_map).__basicsize__)
    (offset,) = [o for o in range(0, len(record), size)
                 if struct.unpack_from("n", record, o)[0] == invert_map.__vectorcalloffset__]
    return offset


class InitialStateTest(unittest.TestCase):
    def test_attributes_after_import(self):
        self.assertEqual(invert_map.__name__, "invert_map")
        self.assertIs(invert_map.func_name, invert_map.__name__)
        self.assertEqual(invert_map.__qualname__, "invert_map")
        self.assertEqual(invert_map.__module__, "quorin_data.fields")
        self.assertEqual(invert_map.__doc__, DOC)
        self.assertIs(invert_map.func_doc, invert_map.__doc__)
        for name in ("__defaults__", "func_defaults", "__kwdefaults__", "__closure__", "func_closure"):
            self.assertIsNone(getattr(invert_map, name), name)
        self.assertIs(invert_map.__globals__, vars(fields))
        self.assertIs(invert_map.func_globals, vars(fields))
        self.assertIs(invert_map._is_coroutine, False)
        self.assertFalse(inspect.iscoroutinefunction(invert_map))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # from 3.14 on, in favour of inspect's
            self.assertFalse(asyncio.iscoroutinefunction(invert_map))
        self.assertIs(invert_map.func_code, invert_map.__code__)
        self.assertIsInstance(invert_map.__vectorcalloffset__, int)

    def test_code_object(self):
        code = invert_map.__code__
        self.assertEqual((code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount), (1, 0, 0))
        self.assertEqual((code.co_nlocals, code.co_stacksize, code.co_flags), (3, HOST_FACTS["stack_size"], 3))
        self.assertEqual(len(code.co_code), 60)
        self.assertEqual(code.co_varnames, ("mapping", "k", "v"))
        self.assertEqual((code.co_consts, code.co_names, code.co_freevars, code.co_cellvars), ((), (), (), ()))
        self.assertEqual(code.co_filename, "quorin_data/fields.py")
        self.assertEqual(code.co_name, "invert_map")
        self.assertIs(code.co_qualname, code.co_name)
        self.assertEqual(code.co_firstlineno, 72)
        self.assertEqual(code.co_linetable, LINE_TABLE)
        self.assertEqual(code.co_exceptiontable, b"")
        self.assertEqual(list(code.co_lines()), [(0, 6, 72), (6, 26, 73)])
        self.assertEqual(code.co_code, CODE_BYTES)
        # Both backward jumps land on the unit that raises.
        self.assertEqual([i.argval for i in dis.get_instructions(code) if i.opname == "JUMP_BACKWARD"], [6, 6])
        columns = [(line, start, end) for line, _, start, end in code.co_positions()][:13]
        self.assertEqual(columns, [(72, 0, 24), (72, 24, 43), (72, 43, 44), (73, 4, 11), (73, 11, 12),
                                   (73, 12, 15), (73, 15, 17), (73, 17, 21), (73, 21, 24), (73, 24, 29),
                                   (73, 29, 36), (73, 36, 42), (73, 42, 43)])
        self.assertTrue(all(p == (None, None, None, None) for p in list(code.co_positions())[13:]))

    def test_a_function_built_from_the_code_object_raises_when_called(self):
        # Function-copying helpers do this; the bytes must be code that runs, with a stack of
        # size 0. A tracer that binds "k" at the raising line's events (the first two) is
        # brought back there by the jump after it, until "k" stays unbound.
        tracers = {
            "none": "None",
            "one that ignores the frame": "lambda frame, event, arg: None",
            "one that binds k twice": "binding",
        }
        for description, tracer in tracers.items():
            with self.subTest(tracer=description):
                got = run_fresh(FAILURE_HELPERS, f"""
                    import dis, io, sys, types
                    from quorin_data.fields import invert_map
                    code = invert_map.__code__
                    clone = types.FunctionType(code, invert_map.__globals__)
                    listing = io.StringIO()
                    dis.dis(code, file=listing)
                    events = []
                    def binding(frame, event, arg):
                        if frame.f_code is code and event == "line":
                            events.append([frame.f_lineno, frame.f_lasti])
                            if frame.f_lineno == 73 and len(events) <= 3:
                                frame.f_locals["k"] = "bound"
                        return binding
                    sys.settrace({tracer})
                    try:
                        clone({{"a": "b"}})
                        failure = None
                    except Exception as exc:
                        failure = [type(exc).__name__, str(exc), own_entries(exc)]
                    sys.settrace(None)
                    report({{"failure": failure, "listing": "CACHE" not in listing.getvalue(), "events": events}})
                """, timeout=60)
                self.assertEqual(got["failure"], ["UnboundLocalError", UNBOUND_K,
                                                  [["quorin_data/fields.py", 73, "invert_map"]]])
                self.assertTrue(got["listing"])
                self.assertEqual(got["events"], HOST_FACTS["traced_lines"] if tracer == "binding" else [])

    def test_sys_monitoring_of_a_function_built_from_the_code_object(self):
        # Every local event, and the raise; the LINE callback binds "k" at line 73 through
        # the frame, which holds from 3.13 on: the jump then leads back to the raise.
        got = run_fresh(FAILURE_HELPERS, """
            import sys, types
            from quorin_data.fields import invert_map
            code = invert_map.__code__
            clone = types.FunctionType(code, invert_map.__globals__)
            monitoring, events = sys.monitoring, sys.monitoring.events
            tool = monitoring.PROFILER_ID
            monitoring.use_tool_id(tool, "test")
            seen = []
            def callback(name):
                def record(where, *details):
                    if where is code:
                        seen.append([name, *(d for d in details if isinstance(d, int))])
                        if name == "LINE" and details[0] == 73:
                            sys._getframe(1).f_locals["k"] = "bound"
                return record
            local = ("PY_START", "LINE", "INSTRUCTION", "JUMP")
            for name in local + ("RAISE", "PY_UNWIND"):
                monitoring.register_callback(tool, getattr(events, name), callback(name))
            monitoring.set_local_events(tool, code, sum(getattr(events, name) for name in local))
            monitoring.set_events(tool, events.RAISE | events.PY_UNWIND)
            try:
                clone({"a": "b"})
                failure = None
            except Exception as exc:
                failure = [type(exc).__name__, str(exc), own_entries(exc)]
            monitoring.set_events(tool, 0)
            monitoring.set_local_events(tool, code, 0)
            monitoring.free_tool_id(tool)
            report({"failure": failure, "seen": seen})
        """, timeout=60)
        self.assertEqual(got["failure"], ["UnboundLocalError", UNBOUND_K, [["quorin_data/fields.py", 73, "invert_map"]]])
        self.assertEqual(got["seen"], HOST_FACTS["monitored"])

    def test_annotations_signature_and_type_hints(self):
        annotations = invert_map.__annotations__
        self.assertEqual(annotations, {"mapping": "Dict[str, str]", "return": "Dict[str, str]"})
        self.assertEqual(list(annotations), ["mapping", "return"])
        self.assertIs(annotations["mapping"], annotations["return"])
        self.assertIs(invert_map.__annotations__, annotations)
        placeholder, other = invert_map.__annotate__, invert_map.__annotate__
        self.assertRaises(TypeError, lambda: placeholder(format=1))
        if DEFERRED:
            # As a def's own __annotate__: one object, a new dict of the same texts on each call.
            self.assertIs(placeholder, other)
            for format in (1, 2, 3, 4):
                self.assertEqual(placeholder(format), annotations)
                self.assertIsNot(placeholder(format), annotations)
            self.assertIs(placeholder(1)["mapping"], annotations["mapping"])
            self.assertRaises(TypeError, placeholder)
        else:
            self.assertIsNot(placeholder, other)
            self.assertIs(placeholder(1), annotations)
            self.assertIs(placeholder(), annotations)

        signature = inspect.signature(invert_map)
        (parameter,) = signature.parameters.values()
        self.assertEqual((parameter.name, parameter.kind), ("mapping", inspect.Parameter.POSITIONAL_OR_KEYWORD))
        self.assertEqual(parameter.annotation, "Dict[str, str]")
        self.assertIs(parameter.default, inspect.Parameter.empty)
        self.assertEqual(signature.return_annotation, "Dict[str, str]")
        hints = typing.get_type_hints(invert_map)
        self.assertEqual(hints, {"mapping": typing.Dict[str, str], "return": typing.Dict[str, str]})

    def test_name_is_the_interned_string_also_after_a_failed_import(self):
        got = run_fresh(FAILED_IMPORT, """
            import sys
            from quorin_data.fields import invert_map
            report(invert_map.__name__ is sys.intern("".join(["invert", "_map"])))
        """)
        self.assertIs(got, True)
        self.assertIs(invert_map.__name__, sys.intern("".join(["invert", "_map"])))

    def test_repr(self):
        self.assertRegex(repr(invert_map), r"\A<quorin_function invert_map at 0x[0-9a-f]+>\Z")
        self.assertEqual(int(re.search(r"0x[0-9a-f]+", repr(invert_map)).group(), 16), id(invert_map))


class IdentityTest(unittest.TestCase):
    def test_pickle_and_copy_give_the_object_itself(self):
        self.assertEqual(invert_map.__reduce__(), "invert_map")
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            self.assertIs(pickle.loads(pickle.dumps(invert_map, protocol)), invert_map)
        self.assertIs(copy.copy(invert_map), invert_map)
        self.assertIs(copy.deepcopy(invert_map), invert_map)
        self.assertIs(copy.deepcopy({"f": [invert_map]})["f"][0], invert_map)
        if hasattr(copy, "replace"):  # 3.13: it refuses functions, and so invert_map
            for function in (invert_map, python_twin()):
                with self.assertRaisesRegex(TypeError, r"\Areplace\(\) does not support \w+ objects\Z"):
                    copy.replace(function, __name__="other")

    def test_weak_references(self):
        calls = []
        reference = weakref.ref(invert_map, calls.append)
        self.assertIs(reference(), invert_map)
        self.assertIn(invert_map, weakref.WeakSet([invert_map]))
        self.assertEqual(calls, [])

    def test_method_binding(self):
        class Holder:
            convert = invert_map

        class DictHolder(dict):
            convert = invert_map

        self.assertIs(Holder.convert, invert_map)
        holder = Holder()
        bound = holder.convert
        self.assertIs(bound.__func__, invert_map)
        self.assertIs(bound.__self__, holder)
        self.assertIs(invert_map.__get__(None, Holder), invert_map)
        for call in (holder.convert, lambda: bound()):
            with self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception),
                             "Argument 'mapping' has incorrect type (expected dict, got Holder)")
        with self.assertRaises(TypeError) as caught:
            DictHolder(a="x").convert()
        self.assertEqual(len(caught.exception.__notes__), 1)
        with self.assertRaises(TypeError) as caught:
            holder.convert({})
        self.assertEqual(str(caught.exception), "invert_map() takes exactly 1 positional argument (2 given)")

    def test_functools_wraps(self):
        @functools.wraps(invert_map)
        def wrapper(mapping):
            return invert_map(mapping)

        self.assertEqual((wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__),
                         ("invert_map", "invert_map", DOC, "quorin_data.fields"))
        self.assertEqual(wrapper.__annotations__, {"mapping": "Dict[str, str]", "return": "Dict[str, str]"})
        self.assertIs(wrapper.__wrapped__, invert_map)
        self.assertEqual(wrapper({"a": "x"}), {"x": "a"})
        self.assertEqual(str(inspect.signature(wrapper)), "(mapping: 'Dict[str, str]') -> 'Dict[str, str]'")


def annotation_readers():
    """The host's readers of a function's annotations, by name: each takes the function and
    gives what it reads, in a form that compares by value."""
    def wrapped_by(function):
        wrapper = functools.update_wrapper(lambda mapping: None, function)
        copied = getattr(wrapper, "__annotate__", None)
        return [wrapper.__annotations__, wrapper.__annotations__ is function.__annotations__,
                copied is not None and copied is function.__annotate__,
                str(inspect.signature(wrapper)), typing.get_type_hints(wrapper)]

    def parameters(signature):
        return [[(p.name, p.kind, p.annotation, p.default) for p in signature.parameters.values()],
                signature.return_annotation]

    readers = {
        "inspect.get_annotations": inspect.get_annotations,
        "inspect.get_annotations, eval_str": lambda f: inspect.get_annotations(f, eval_str=True),
        "typing.get_type_hints": typing.get_type_hints,
        "inspect.signature": lambda f: parameters(inspect.signature(f)),
        "functools.update_wrapper": wrapped_by,
    }
    if DEFERRED:
        import annotationlib
        for format in (annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
            readers.update({
                f"annotationlib.get_annotations, {format.name}":
                    lambda f, format=format: annotationlib.get_annotations(f, format=format),
                f"annotationlib.call_annotate_function, {format.name}":
                    lambda f, format=format: annotationlib.call_annotate_function(f.__annotate__, format, owner=f),
                f"inspect.signature, {format.name}":
                    lambda f, format=format: parameters(inspect.signature(f, annotation_format=format)),
                f"typing.get_type_hints, {format.name}":
                    lambda f, format=format: typing.get_type_hints(f, format=format),
            })
        readers["annotationlib.get_annotations, eval_str"] = lambda f: annotationlib.get_annotations(f, eval_str=True)
    return readers


class AnnotationReadersTest(unittest.TestCase):
    def test_readers_see_what_a_def_with_the_same_annotations_gives(self):
        twin = python_twin()
        for name, read in annotation_readers().items():
            with self.subTest(name):
                self.assertEqual(read(invert_map), read(twin))

    def test_assignments_and_deletions_as_on_a_def(self):
        # The same steps on invert_map and on a def, each in an interpreter of its own: after
        # each, the outcome, what __annotate__ is, whether it is one object, what
        # __annotations__ gives and whether it is one object, the attribute dictionary's
        # names, and the formats that the assigned __annotate__ was called with.
        if not DEFERRED:
            self.skipTest("functions of this host have no __annotate__ to compare with; "
                          "AttributeTableTest holds the exported function's own")
        steps = [
            ("as made", "pass"),
            ("annotations replaced", "f.__annotations__ = {'x': 'y'}"),
            ("annotate given back", "f.__annotate__ = original"),
            ("annotations deleted", "del f.__annotations__"),
            ("annotate given back again", "f.__annotate__ = original"),
            ("annotate set to None", "f.__annotate__ = None"),
            ("annotations set to None", "f.__annotations__ = None"),
            ("annotate assigned", "f.__annotate__ = assigned"),
            ("annotate assigned a non-dict maker", "f.__annotate__ = not_dict"),
            ("annotations set to 5", "f.__annotations__ = 5"),
            ("annotate set to 5", "f.__annotate__ = 5"),
            ("annotate deleted", "del f.__annotate__"),
            ("annotations set to a dict", "f.__annotations__ = {'mapping': 'str'}"),
            ("annotate set to None, annotations kept", "f.__annotate__ = None"),
        ]
        script = """
            from quorin_data.fields import invert_map
            def run(f):
                original, calls = f.__annotate__, []
                def assigned(format):
                    calls.append(format)
                    return {"mapping": "int"}
                not_dict = lambda format: ["not", "a", "dict"]
                names = {id(original): "original", id(assigned): "assigned", id(not_dict): "not_dict", id(None): None}
                def read(attribute):
                    try:
                        value = getattr(f, attribute)
                    except Exception as exc:
                        return [type(exc).__name__, str(exc)]
                    return [names.get(id(value), value), getattr(f, attribute) is value]
                results = []
                for name, statement in STEPS:
                    try:
                        exec(statement)
                        outcome = "ok"
                    except Exception as exc:
                        outcome = [type(exc).__name__, str(exc)]
                    results.append([name, outcome, read("__annotate__"), read("__annotations__"), sorted(vars(f)),
                                    list(calls)])
                return results
            report(run(FUNCTION))
        """.replace("STEPS", repr(steps))
        got = run_fresh(script.replace("FUNCTION", "invert_map"))
        expected = run_fresh(PYTHON_TWIN, script.replace("FUNCTION", "twin"))
        for step, twin_step in zip(got, expected, strict=True):
            with self.subTest(step[0]):
                self.assertEqual(step, twin_step)
        # Not a comparison of two empty things: the def keeps both, and each clears the other.
        self.assertEqual(expected[0][2:4], [["original", True],
                                            [{"mapping": "Dict[str, str]", "return": "Dict[str, str]"}, True]])
        self.assertEqual(expected[1][2], [None, True])


class TypeTest(unittest.TestCase):
    def test_names_of_the_type_and_metatype(self):
        kind = type(invert_map)
        meta = type(kind)
        self.assertEqual((kind.__name__, kind.__module__), ("exported_function", REGISTRY))
        self.assertEqual(meta.__name__, "exported_function_type")
        self.assertEqual(meta.__qualname__, "exported_function_type")
        self.assertIs(meta.__base__, type)
        self.assertIs(kind.__base__, object)
        self.assertEqual(kind.__basicsize__ > object.__basicsize__, True)
        self.assertNotEqual(kind.__weakrefoffset__, 0)

    def test_types_cannot_be_made_or_changed(self):
        kind = type(invert_map)
        cases = [
            (lambda: kind(), f"cannot create '{REGISTRY}.exported_function' instances"),
            (lambda: type(kind)("x", (), {}), f"cannot create '{REGISTRY}.exported_function_type' instances"),
            (lambda: setattr(kind, "extra", 1),
             f"cannot set 'extra' attribute of immutable type '{REGISTRY}.exported_function'"),
        ]
        for call, message in cases:
            with self.subTest(message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_no_route_derives_from_the_function_type(self):
        # The routes that reach the metatype's missing tp_new crashed; each runs in an interpreter of its own.
        routes = {
            "class statement": "class Derived(kind): pass",
            "type()": "type('Derived', (kind,), {})",
            "type.__new__": "type.__new__(type, 'Derived', (kind,), {})",
            "types.new_class": "types.new_class('Derived', (kind,))",
            "the metatype": "type(kind)('Derived', (kind,), {})",
        }
        for route, statement in routes.items():
            with self.subTest(route):
                got = run_fresh(f"""
                    import types
                    from quorin_data.fields import invert_map
                    kind = type(invert_map)
                    try:
                        {statement}
                        failure = None
                    except TypeError as exc:
                        failure = str(exc)
                    report([failure, invert_map({{"a": "b"}})])
                """)
                self.assertEqual(got, [f"cannot create '{REGISTRY}.exported_function_type' instances", {"b": "a"}])

    def test_no_class_can_be_derived_while_the_types_are_fetched(self):
        # A key whose hash equals that of a name the fetch looks up has its __eq__ run
        # there; it tries to derive a class from the function type, reached through
        # object.__subclasses__(), on the first import and on a retry.
        cases = {
            "first import, beside the function type's name": [f"""
                registry = types.ModuleType({REGISTRY!r})
                sys.modules[{REGISTRY!r}] = registry
                vars(registry)[Collider("exported_function")] = None
            """],
            "retry, beside the registry's name": [FAILED_IMPORT, f"""
                registry = sys.modules.pop({REGISTRY!r})
                sys.modules[Collider({REGISTRY!r})] = None  # looked at before the registry
                sys.modules[{REGISTRY!r}] = registry
            """],
        }
        for description, setup in cases.items():
            with self.subTest(description):
                got = run_fresh("""
                    import sys, types
                    tries = set()
                    class Collider:
                        def __init__(self, text):
                            self.hash = hash(text)
                        def __hash__(self):
                            return self.hash
                        def __eq__(self, other):
                            for kind in object.__subclasses__():
                                if kind.__name__ == "exported_function":
                                    try:
                                        type("Derived", (kind,), {})
                                        tries.add("derived")
                                    except TypeError as exc:
                                        tries.add(str(exc))
                            return False
                """, *setup, """
                    import quorin_data.fields as m
                    report([sorted(tries), m.invert_map({"a": "b"})])
                """)
                self.assertEqual(got, [[f"cannot create '{REGISTRY}.exported_function_type' instances"], {"b": "a"}])

    def test_the_registry_holds_both_types_and_another_build_reuses_them(self):
        got = run_fresh(f"""
            import importlib.util, sys
            from quorin_data.fields import invert_map
            registry = sys.modules[{REGISTRY!r}]
            spec = importlib.util.spec_from_file_location("quorin_data.fields", {module_path(variant_dir("lenient"))!r})
            other = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(other)
            report({{"types": sorted(k for k, v in vars(registry).items() if isinstance(v, type)),
                     "function": vars(registry)["exported_function"] is type(invert_map),
                     "meta": vars(registry)["exported_function_type"] is type(type(invert_map)),
                     "shared": type(other.invert_map) is type(invert_map),
                     "distinct": other.invert_map is not invert_map}})
        """)
        self.assertEqual(got, {"types": ["exported_function", "exported_function_type"], "function": True,
                               "meta": True, "shared": True, "distinct": True})

    def test_registry_entries_that_do_not_fit_fail_the_import_at_line_1(self):
        wrong_function = "shared type 'exported_function' has the wrong size: quorin_data.fields must be rebuilt"
        wrong_meta = wrong_function.replace("'exported_function'", "'exported_function_type'")
        kind = type(invert_map)
        # A class made in Python with as many slots as the record has room for: its size fits.
        slots = (kind.__basicsize__ - object.__basicsize__) // struct.calcsize("P")
        self.assertEqual(kind.__flags__ & FUNCTION_TYPE_FLAGS, FUNCTION_TYPE_FLAGS)
        cases = {
            "not a type": ("registry.exported_function_type = 5",
                           "shared type 'exported_function_type' is not a type object"),
            "wrong size": ("registry.exported_function = type('exported_function', (), {'__slots__': ()})",
                           wrong_function),
            "a class of the right size": (f"registry.exported_function = type('exported_function', (), "
                                          f"{{'__slots__': tuple(f's{{i}}' for i in range({slots}))}})",
                                          wrong_function),
            "a metaclass made in Python": ("registry.exported_function_type = type('m', (type,), {})", wrong_meta),
            "a static type": ("registry.exported_function_type = type(iter([]))", wrong_meta),
            "a type made from a spec like the module's, with type as its metaclass": (f"""
                registry.exported_function = type_from_spec(
                    "exported_function", {FUNCTION_TYPE_FLAGS}, {kind.__basicsize__},
                    [("__vectorcalloffset__", {vectorcall_offset()}), ("__weaklistoffset__", {kind.__weakrefoffset__})])
            """, wrong_function),
            # Refused where the module's own metatype has a refusing tp_new; elsewhere it is
            # what the module makes, and the import goes on with it.
            "a metatype made from a spec, without a tp_new of its own": (f"""
                registry.exported_function_type = type_from_spec(
                    "exported_function_type", {METATYPE_FLAGS}, bases=(type,))
            """, wrong_meta if HOST_FACTS["metatype_refusal"] else None),
            "a metatype made from a spec, with a tp_new of its own": (f"""
                registry.exported_function_type = with_own_new(type_from_spec(
                    "exported_function_type", {METATYPE_FLAGS}, bases=(type,)))
            """, wrong_meta if HOST_FACTS["metatype_new_refused"] else None),
            "a type registered by a key's __eq__ while the module stores its own": ("""
                class Collider:
                    # Hashes as the function type's name: the fetch's lookup compares with it,
                    # then its store of the type it made, where this registers another.
                    compared = 0
                    def __hash__(self):
                        return hash("exported_function")
                    def __eq__(self, other):
                        Collider.compared += 1
                        if Collider.compared == 2:
                            vars(registry)["exported_function"] = 5
                        return False
                vars(registry)[Collider()] = None
            """, "shared type 'exported_function' is not a type object"),
        }
        for description, (poison, message) in cases.items():
            with self.subTest(description):
                got = run_fresh(FAILURE_HELPERS, TYPE_FROM_SPEC, f"""
                    import sys, types
                    registry = types.ModuleType({REGISTRY!r})
                    sys.modules[{REGISTRY!r}] = registry
                """, poison, """
                    try:
                        import quorin_data.fields
                        report(None)
                    except TypeError as exc:
                        report(describe(exc))
                    import gc
                    gc.collect()
                """)
                self.assertEqual(got and got["message"], message)
                if message is not None:
                    self.assertEqual(got["entries"], [["quorin_data/fields.py", 1, "init quorin_data.fields"]])

    def test_a_type_that_the_host_fails_to_make_is_a_memory_error(self):
        # The host's type creation can fail without setting an exception when memory
        # runs out; one allocation after another of the import fails, and each attempt
        # must fail with MemoryError, or with the string table's ImportError when zlib
        # cannot be imported, never with the host's SystemError for a missing exception.
        skip_unless_host_survives_failed_dict_growth(self)
        got = run_fresh(FAILURE_HELPERS, ALLOCATION_FAILURE_SCAN, "report(others)")
        self.assertEqual([failure for failure in got if not failure.startswith(
            "ImportError: importing zlib.decompress failed, so the strings of quorin_data.fields")], [])


class AttributeTableTest(unittest.TestCase):
    """Assignment and deletion of every attribute, each case in a fresh interpreter's own object."""

    READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code",
                 "_is_coroutine", "__vectorcalloffset__"]
    DEFAULTS_WARNING = ("RuntimeWarning: changes to __defaults__ will not currently affect the values used "
                        "in function calls")
    KWDEFAULTS_WARNING = DEFAULTS_WARNING.replace("__defaults__", "__kwdefaults__")

    # (description, statements run in the child, expression read back afterwards, expected
    # [outcome, value, warnings] of the statements, expected read-back)
    CASES = [
        ("name set to 5", "f.__name__ = 5", "f.__name__",
         ["TypeError", "__name__ must be set to a string object", []], "invert_map"),
        ("name deleted", "del f.__name__", "f.__name__",
         ["TypeError", "__name__ must be set to a string object", []], "invert_map"),
        ("func_name set to a str subclass", "f.func_name = Text('renamed')", "[type(f.__name__).__name__, f.__name__]",
         ["ok", None, []], ["Text", "renamed"]),
        ("qualname set to 5", "f.__qualname__ = 5", "f.__qualname__",
         ["TypeError", "__qualname__ must be set to a string object", []], "invert_map"),
        ("qualname deleted", "del f.__qualname__", "f.__qualname__",
         ["TypeError", "__qualname__ must be set to a string object", []], "invert_map"),
        ("qualname set to a str subclass", "f.__qualname__ = Text('Q.inv')",
         "[repr(f).split(' at ')[0], f.__reduce__()]", ["ok", None, []], ["<quorin_function Q.inv", "Q.inv"]),
        ("doc set to 5", "f.__doc__ = 5", "[f.__doc__, f.func_doc]", ["ok", None, []], [5, 5]),
        ("doc deleted", "del f.func_doc", "f.__doc__", ["ok", None, []], None),
        ("module set", "f.__module__ = 5", "f.__module__", ["ok", None, []], 5),
        ("module deleted", "del f.__module__", "f.__module__", ["ok", None, []], None),
        ("dict replaced", "f.__dict__ = {'extra': 1}", "[f.extra, f.func_dict is f.__dict__]",
         ["ok", None, []], [1, True]),
        ("dict set to 5", "f.__dict__ = 5", "f.__dict__",
         ["TypeError", "__dict__ must be set to a dictionary, not a 'int'", []], {}),
        ("dict deleted", "del f.__dict__", "f.__dict__", ["TypeError", "cannot delete __dict__", []], {}),
        ("other attribute set and deleted", "f.extra = [1]; seen = dict(f.__dict__); del f.extra",
         "[seen, f.__dict__, hasattr(f, 'extra')]", ["ok", None, []], [{"extra": [1]}, {}, False]),
        ("defaults set", "f.__defaults__ = (1,)", "[f.__defaults__, f.func_defaults, f({'a': 'x'})]",
         ["ok", None, [DEFAULTS_WARNING]], [[1], [1], {"x": "a"}]),
        ("defaults set to a tuple subclass", "f.func_defaults = type('T', (tuple,), {})((2,))",
         "type(f.__defaults__).__name__", ["ok", None, [DEFAULTS_WARNING]], "T"),
        ("defaults set to None", "f.__defaults__ = None", "f.__defaults__", ["ok", None, [DEFAULTS_WARNING]], None),
        ("defaults set to a list", "f.__defaults__ = [1]", "f.__defaults__",
         ["TypeError", "__defaults__ must be set to a tuple object", []], None),
        ("defaults deleted", "f.__defaults__ = (1,); del f.__defaults__", "f.__defaults__",
         ["ok", None, [DEFAULTS_WARNING, DEFAULTS_WARNING]], None),
        ("kwdefaults set", "f.__kwdefaults__ = {'mapping': {}}", "[f.__kwdefaults__, f({'a': 'x'})]",
         ["ok", None, [KWDEFAULTS_WARNING]], [{"mapping": {}}, {"x": "a"}]),
        ("kwdefaults set to a list", "f.__kwdefaults__ = []", "f.__kwdefaults__",
         ["TypeError", "__kwdefaults__ must be set to a dict object", []], None),
        ("kwdefaults deleted", "del f.__kwdefaults__", "f.__kwdefaults__", ["ok", None, [KWDEFAULTS_WARNING]], None),
        ("annotations set to 5", "f.__annotations__ = 5", "len(f.__annotations__)",
         ["TypeError", "__annotations__ must be set to a dict object", []], 2),
        ("annotations replaced", "new = {'x': 1}; f.__annotations__ = new", "[f.__annotations__ is new, 'x' in f.__annotations__]",
         ["ok", None, []], [True, True]),
        ("annotations deleted", "old = f.__annotations__; del f.__annotations__",
         "[f.__annotations__, f.__annotations__ is old, f.__annotations__ is f.__annotations__]",
         ["ok", None, []], [{}, False, True]),
        ("annotate set to 5", "f.__annotate__ = 5", "len(f.__annotations__)",
         ["TypeError", "__annotate__ must be callable or None", []], 2),
        ("annotate deleted", "del f.__annotate__", "len(f.__annotations__)",
         ["TypeError", "__annotate__ cannot be deleted", []], 2),
        # Where functions keep __annotate__ of their own, the annotations are made from it on
        # first read, as a def's: without it, none are left.
        ("annotate set to None", "f.__annotate__ = None", "[f.__annotate__, len(f.__annotations__), f.__dict__]",
         ["ok", None, []], [None, 0, {}] if DEFERRED else [None, 2, {"__annotate__": None}]),
        ("annotate set to None after a read", "f.__annotations__; f.__annotate__ = None",
         "[f.__annotate__, len(f.__annotations__)]", ["ok", None, []], [None, 2]),
    ]

    def test_assignment_and_deletion(self):
        for description, statements, read_back, expected, expected_back in self.CASES:
            with self.subTest(description):
                got = run_fresh(OUTCOME, f"""
                    def change():
                        global seen, new, old
                        {statements}
                    result = outcome(change)
                    report([result, {read_back}])
                """)
                self.assertEqual(got, [expected, expected_back])

    def test_read_only_attributes(self):
        got = run_fresh(OUTCOME, f"""
            results = {{}}
            for name in {self.READ_ONLY!r}:
                before = getattr(f, name)
                results[name] = [outcome(lambda: setattr(f, name, None))[0], outcome(lambda: delattr(f, name))[0],
                                 getattr(f, name) == before]
            report(results)
        """)
        self.assertEqual(got, {name: ["AttributeError", "AttributeError", True] for name in self.READ_ONLY})

    def test_warning_made_an_error_keeps_the_old_value(self):
        got = run_fresh("""
            import warnings
            from quorin_data.fields import invert_map as f
            f.__defaults__ = (1,)
            warnings.simplefilter("error", RuntimeWarning)
            results = []
            for change in (lambda: setattr(f, "__defaults__", (2,)), lambda: delattr(f, "func_defaults"),
                           lambda: setattr(f, "__kwdefaults__", {"k": 1}), lambda: delattr(f, "__kwdefaults__")):
                try:
                    change()
                    results.append("changed")
                except RuntimeWarning as exc:
                    results.append(str(exc).split(" will ")[0])
            report([results, f.__defaults__, f.__kwdefaults__])
        """)
        self.assertEqual(got, [["changes to __defaults__"] * 2 + ["changes to __kwdefaults__"] * 2, [1], None])

    def test_a_failed_assignment_changes_nothing(self):
        # (what the object holds before, the attribute, the value), where storing it needs
        # memory. Where functions keep __annotate__ of their own, neither store allocates, so
        # both go through, and the annotations are the new ones.
        cases = {
            "__annotate__, no attribute dictionary yet": ("", "__annotate__", "lambda format: {}"),
            "__annotations__, a full attribute dictionary": (
                "f.__dict__ = {f'a{i}': i for i in range(5)}", "__annotations__", "{}"),
        }
        for description, (prepare, attribute, value) in cases.items():
            with self.subTest(description):
                got = run_fresh(f"""
                    import _testcapi
                    from quorin_data.fields import invert_map as f
                    {prepare}
                    original, value = f.__annotations__, {value}
                    _testcapi.set_nomemory(0)
                    try:
                        setattr(f, {attribute!r}, value)
                        outcome = "assigned"
                    except MemoryError:
                        outcome = "MemoryError"
                    _testcapi.remove_mem_hooks()
                    report([outcome, f.__annotations__ is original, "__annotate__" in f.__dict__])
                """)
                self.assertEqual(got, ["assigned", False, False] if DEFERRED else ["MemoryError", True, False])

    def test_annotate_rules(self):
        got = run_fresh(OUTCOME, """
            calls = []
            answer = {"mapping": int}
            def annotate(format):
                calls.append(format)
                return answer
            f.__annotate__ = annotate
            first = [f.__annotate__ is annotate, f.__annotations__ is answer, f.__annotations__ is answer, list(calls)]
            f.__annotate__ = None
            kept_after_none = [f.__annotate__, f.__annotations__ is answer]

            f.__annotate__ = lambda format: ["not", "a", "dict"]
            not_dict = outcome(lambda: f.__annotations__)
            f.__annotate__ = lambda format: 1 / 0
            raising = outcome(lambda: f.__annotations__)

            del f.__annotations__
            after_delete = [f.__annotate__, f.__annotations__]
            report({"first": first, "not_dict": not_dict, "raising": raising, "kept_after_none": kept_after_none,
                    "after_delete": after_delete})
        """)
        self.assertEqual(got["first"], [True, True, True, [1]])
        self.assertEqual(got["not_dict"], ["TypeError", HOST_FACTS["non_dict_annotate"].format(type="list"), []])
        self.assertEqual(got["raising"], ["ZeroDivisionError", "division by zero", []])
        self.assertEqual(got["kept_after_none"], [None, True])
        self.assertEqual(got["after_delete"], [None, {}])

    def test_the_attribute_dictionary_may_be_replaced_while_it_is_read_or_written(self):
        # A key hashed as "__annotate__" is compared with it by each lookup and store; its
        # __eq__ replaces the dictionary, which frees the old one unless the accessor holds it.
        # Where functions keep __annotate__ of their own, no accessor looks there at all.
        cases = {
            "assigning __annotations__": ("", "f.__annotations__ = {'x': 1}", "f.__annotations__ == {'x': 1}"),
            "reading __annotations__": ("del f.__annotations__", "f.__annotations__", "f.__annotations__ == {}"),
            "reading __annotate__": ("", "f.__annotate__", "f.__annotate__(1) == f.__annotations__"),
        }
        for description, (prepare, access, read_back) in cases.items():
            with self.subTest(description):
                got = run_fresh(f"""
                    from quorin_data.fields import invert_map as f
                    class Collider:
                        done = False
                        def __hash__(self):
                            return hash("__annotate__")
                        def __eq__(self, other):
                            if not Collider.done:
                                Collider.done = True
                                f.__dict__ = {{}}
                            return False
                    {prepare}
                    f.__dict__ = {{Collider(): None}}
                    {access}
                    report([Collider.done, len(f.__dict__), {read_back}])
                """, env=RAW_ALLOCATOR)  # memory freed early goes back at once
                self.assertEqual(got, [False, 1, True] if DEFERRED else [True, 0, True])

    def test_deleting_annotations_without_an_attribute_dictionary(self):
        # It leaves __annotate__ a placeholder for the new empty annotations; where functions
        # keep __annotate__ of their own, None, as a def's.
        got = run_fresh("""
            from quorin_data.fields import invert_map as f
            del f.__annotations__
            placeholder = f.__annotate__
            report([type(placeholder).__name__, placeholder is None or placeholder(1) is f.__annotations__,
                    f.__annotations__])
        """)
        self.assertEqual(got, ["NoneType" if DEFERRED else "builtin_function_or_method", True, {}])


if __name__ == "__main__":
    unittest.main()
