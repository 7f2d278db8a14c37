"""The import sequence: entry point, create and exec steps, their guards and failures.

Every test runs in a fresh interpreter, because the module's state lives for
the life of the process.
"""

import unittest

from support import (ALLOCATION_FAILURE_SCAN, FAILED_IMPORT, FAILURE_HELPERS, HOST, HOST_FACTS, module_path, run_fresh,
                     skip_unless_host_survives_failed_dict_growth, variant_dir)

DOC = "Canonical Bloomberg-style field names and per-channel vendor maps."

BODY_NAMES = ["Dict", "PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER", "NUM_TRDS",
              "OHLCV_FIELDS", "YAHOO_FLD_TO_VENDOR", "TUSHARE_FLD_TO_VENDOR", "XTDATA_FLD_TO_VENDOR",
              "VENDOR_BAR_TO_PX", "PX_TO_OHLCV", "FIELD_MAPS"]

# Code for a fresh interpreter: a key for the module namespace `namespace` that hashes as
# PX_OPEN, so the body's store of that name (line 7) and its read-back (line 15) compare
# with it; at the first comparison where the name is bound, it calls on_bound(name).
BOUND_NAME_COLLIDER = """\
class Collider:
    def __init__(self, on_bound):
        self.on_bound = on_bound
    def __hash__(self):
        return hash("PX_OPEN")
    def __eq__(self, other):
        if self.on_bound is not None and any(key is other for key in list(namespace)):
            on_bound, self.on_bound = self.on_bound, None
            on_bound(other)
        return False
"""

# Calls the module's own create step through the host with any spec object.
CREATE_WITH_SPEC = f"""\
import ctypes
_lib = ctypes.PyDLL({module_path()!r})
_lib.PyInit_fields.restype = ctypes.c_void_p
_from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
_from_def.restype = ctypes.py_object
_from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
def create(spec):
    return _from_def(_lib.PyInit_fields(), spec, 1013)
"""


class ImportTest(unittest.TestCase):
    def test_plain_import_binds_the_host_and_spec_attributes(self):
        got = run_fresh("""
            import builtins, sys
            import quorin_data.fields as m
            spec = m.__spec__
            report({
                "name": m.__name__, "doc": m.__doc__,
                "file": m.__file__ == spec.origin, "package": m.__package__ == spec.parent,
                "loader": m.__loader__ is spec.loader, "has_path": hasattr(m, "__path__"),
                "builtins": m.__builtins__ is builtins,
                "test": [type(m.__test__).__name__, len(m.__test__)],
                "registered": sys.modules["quorin_data.fields"] is m,
                "names": list(vars(m)),
            })
        """)
        self.assertEqual(got["name"], "quorin_data.fields")
        self.assertEqual(got["doc"], DOC)
        self.assertTrue(got["file"] and got["package"] and got["loader"] and got["builtins"] and got["registered"])
        self.assertFalse(got["has_path"])
        self.assertEqual(got["test"], ["dict", 0])
        # The host's own entries first, then __builtins__, the body in source order, __test__ last.
        names = got["names"]
        self.assertEqual(names[names.index("__builtins__") + 1:],
                         BODY_NAMES + ["invert_map", "__test__"])
        self.assertNotIn("__all__", names)

    def test_entry_point_only_returns_the_definition(self):
        # The definition's fields read through its C layout: two slots, create then exec,
        # under the numbers that the host gives them.
        got = run_fresh(f"""
            import ctypes, sys
            lib = ctypes.PyDLL({module_path()!r})
            lib.PyInit_fields.restype = ctypes.c_void_p
            first, second = lib.PyInit_fields(), lib.PyInit_fields()
            definition = ctypes.cast(first, ctypes.py_object).value
            class Slot(ctypes.Structure):
                _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]
            class Definition(ctypes.Structure):
                _fields_ = [("head", ctypes.c_byte * object.__basicsize__), ("m_init", ctypes.c_void_p),
                            ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                            ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t), ("m_methods", ctypes.c_void_p),
                            ("m_slots", ctypes.POINTER(Slot)), ("m_traverse", ctypes.c_void_p),
                            ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p)]
            fields = Definition.from_address(first)
            slots = []
            while fields.m_slots[len(slots)].slot != 0:
                slots.append(fields.m_slots[len(slots)])
            report({{"same": first == second, "type": type(definition).__name__,
                     "module_made": "quorin_data.fields" in sys.modules,
                     "fields": [fields.m_name.decode(), fields.m_doc.decode(), fields.m_size,
                                [fields.m_traverse, fields.m_clear, fields.m_free]],
                     "slots": [slot.slot for slot in slots], "functions": len({{slot.value for slot in slots[:2]}} - {{None}}),
                     "gil": [slot.value for slot in slots[2:]]}})
        """)
        self.assertEqual(got, {"same": True, "type": "moduledef", "module_made": False,
                               "fields": ["fields", DOC, 0, [None, None, None]],
                               "slots": HOST_FACTS["module_slots"], "functions": 2, "gil": HOST_FACTS["gil_slot"]})

    def test_create_step_copies_the_spec_attributes_it_finds(self):
        got = run_fresh(CREATE_WITH_SPEC, """
            class Spec:
                def __init__(self, **attributes):
                    self.__dict__.update(attributes)
            class Failing:
                name = "q"
                @property
                def origin(self):
                    raise ValueError("origin unavailable")
            class MissingOrigin(AttributeError):
                pass
            class Missing:
                name = "q"
                @property
                def origin(self):
                    raise MissingOrigin("no origin")
            locations = ["somewhere"]
            with_path = create(Spec(name="q", loader="L", origin="O", parent="P",
                                    submodule_search_locations=locations))
            bare = create(Spec(name="other.name", origin=None, submodule_search_locations=None))
            try:
                create(Failing())
                failing = None
            except ValueError as exc:
                failing = str(exc)
            missing = create(Missing())
            report({
                "with_path": [with_path.__name__, with_path.__loader__, with_path.__file__,
                              with_path.__package__, with_path.__path__ is locations],
                "bare": [bare.__name__, bare.__loader__, bare.__file__, hasattr(bare, "__path__")],
                "distinct": with_path is not bare,
                "failing": failing,
                "missing": [missing.__name__, "__file__" in vars(missing)],
            })
        """)
        self.assertEqual(got["with_path"], ["q", "L", "O", "P", True])
        self.assertEqual(got["bare"], ["other.name", None, None, False])
        self.assertTrue(got["distinct"])
        self.assertEqual(got["failing"], "origin unavailable")
        self.assertEqual(got["missing"], ["q", False])

    def test_reimport_and_reload_give_the_same_module_and_run_nothing(self):
        got = run_fresh("""
            import importlib, sys
            import quorin_data.fields as first
            tests = first.__test__
            first.PX_LAST = "rebound"
            del sys.modules["quorin_data.fields"]
            import quorin_data.fields as second
            importlib.reload(second)
            report({"same": first is second, "rebound": second.PX_LAST,
                    "tests_kept": second.__test__ is tests})
        """)
        self.assertEqual(got, {"same": True, "rebound": "rebound", "tests_kept": True})

    def test_second_module_object_is_refused(self):
        got = run_fresh(FAILURE_HELPERS, """
            import importlib.util, sys
            spec = importlib.util.find_spec("quorin_data.fields")
            first = importlib.util.module_from_spec(spec)
            second = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(first)
            try:
                spec.loader.exec_module(second)
                failure = None
            except RuntimeError as exc:
                failure = describe(exc)
            report({"failure": failure, "distinct": first is not second,
                    "registered": sys.modules["quorin_data.fields"] is first,
                    "first_again": importlib.util.module_from_spec(spec) is first})
        """)
        self.assertEqual(got["failure"]["message"],
                         "Module 'fields' has already been imported. Re-initialisation is not supported.")
        self.assertEqual(got["failure"]["entries"], [])
        self.assertTrue(got["distinct"] and got["registered"] and got["first_again"])

    def test_no_module_object_is_executed_while_the_module_is_under_way(self):
        # Code that the body runs at line 4 (the first of its reads of Dict) executes a module
        # object of the definition: the one under way, which the create step hands back (and
        # the host marks as not yet executed), or one made before the import. Until the first
        # exec ends, that is an error: neither a success nor "already imported".
        cases = {
            "the module under way": ("None", True),
            "another module object": ("importlib.util.module_from_spec(spec)", False),
        }
        for description, (made_before, same) in cases.items():
            with self.subTest(description):
                got = run_fresh(FAILURE_HELPERS, f"""
                    import importlib.util, sys, types
                    spec = importlib.util.find_spec("quorin_data.fields")
                    made_before, inner = {made_before}, []
                    class Typing(types.ModuleType):
                        @property
                        def Dict(self):
                            if not inner:
                                again = made_before or importlib.util.module_from_spec(spec)
                                try:
                                    spec.loader.exec_module(again)
                                    inner.append("executed")
                                except Exception as exc:
                                    inner.append(describe(exc))
                                inner.append(again is sys.modules["quorin_data.fields"])
                            return dict
                    sys.modules["typing"] = Typing("typing")
                    import quorin_data.fields as m
                    del sys.modules["typing"]
                    spec.loader.exec_module(importlib.util.module_from_spec(spec))  # initialised: at once
                    report({{"inner": inner, "imported": [m.PX_LAST, m.invert_map({{"a": "b"}})]}})
                """)
                self.assertEqual(got["inner"], [{
                    "type": "ImportError", "entries": [], "notes": None,
                    "message": "Module 'fields' is still being initialised. Concurrent initialisation is not supported."},
                    same])
                self.assertEqual(got["imported"], ["PX_LAST", {"b": "a"}])

    def test_second_interpreter_is_refused_even_after_a_failed_first_import(self):
        for fail_first in (False, True):
            with self.subTest(fail_first=fail_first):
                got = run_fresh(f"""
                    import os, sys, _testcapi
                    if {fail_first}:
                        sys.modules["zlib"] = None
                    try:
                        import quorin_data.fields
                        first = "ok"
                    except ImportError:
                        first = "failed"
                    sys.modules.pop("zlib", None)
                    read_end, write_end = os.pipe()
                    _testcapi.run_in_subinterp(
                        "import os\\n"
                        "try:\\n"
                        "    import quorin_data.fields\\n"
                        "    text = 'imported'\\n"
                        "except ImportError as exc:\\n"
                        "    text = type(exc).__name__ + ': ' + str(exc)\\n"
                        f"os.write({{write_end}}, text.encode())\\n")
                    os.close(write_end)
                    report({{"first": first, "second": os.read(read_end, 1000).decode()}})
                """)
                self.assertEqual(got["first"], "failed" if fail_first else "ok")
                self.assertEqual(got["second"], "ImportError: Interpreter change detected - this module can only "
                                                "be loaded into one interpreter per process.")

    def test_unusable_zlib_fails_without_an_entry_and_a_retry_starts_again(self):
        cases = {
            "missing": "None",
            "text": "types.SimpleNamespace(decompress=lambda data: 'not bytes')",
            "short": "types.SimpleNamespace(decompress=lambda data: b'PX_OPEN')",
            "long": "types.SimpleNamespace(decompress=lambda data: real.decompress(data) + b'more')",
            "bytearray": "types.SimpleNamespace(decompress=lambda data: bytearray(real.decompress(data)))",
        }
        for case, fake in cases.items():
            with self.subTest(case):
                got = run_fresh(FAILURE_HELPERS, f"""
                    import importlib.util, sys, types, zlib as real
                    sys.modules["zlib"] = {fake}
                    spec = importlib.util.find_spec("quorin_data.fields")
                    failed = importlib.util.module_from_spec(spec)
                    try:
                        spec.loader.exec_module(failed)
                        failure = None
                    except ImportError as exc:
                        failure = describe(exc)
                    sys.modules["zlib"] = real
                    import quorin_data.fields as m
                    report({{"failure": failure, "retry": [m.PX_LAST, m is not failed]}})
                """)
                self.assertEqual(got["failure"]["entries"], [])
                self.assertIn("zlib.decompress", got["failure"]["message"])
                self.assertIn("strings of quorin_data.fields cannot be initialised", got["failure"]["message"])
                self.assertEqual(got["retry"], ["PX_LAST", True])

    def test_other_compile_time_version_warns_and_fails_under_error_filter(self):
        message = (f"compile time Python version {HOST_FACTS['other_version']} of module 'quorin_data.fields' "
                   f"does not match runtime version {HOST[0]}.{HOST[1]}")
        probe = """
            import warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import quorin_data.fields as m
            report([[w.category.__name__, str(w.message)] for w in caught])
        """
        self.assertEqual(run_fresh(probe, path=variant_dir("other_version")), [["RuntimeWarning", message]])
        self.assertEqual(run_fresh(probe), [])
        # Built for 3.12.99a1: the micro version and release level do not count.
        self.assertEqual(run_fresh(probe, path=variant_dir("other_micro")), [])
        got = run_fresh(FAILURE_HELPERS, """
            import sys, warnings
            warnings.simplefilter("error", RuntimeWarning)
            try:
                import quorin_data.fields
                failure = None
            except RuntimeWarning as exc:
                failure = describe(exc)
            report({"failure": failure, "registered": "quorin_data.fields" in sys.modules})
        """, path=variant_dir("other_version"))
        self.assertEqual(got["failure"], {"type": "RuntimeWarning", "message": message, "entries": [], "notes": None})
        self.assertFalse(got["registered"])

    def test_main_program_flag_renames_the_module(self):
        got = run_fresh(f"""
            import ctypes, sys
            lib = ctypes.PyDLL({module_path()!r})
            ctypes.c_int32.in_dll(lib, "quorin_data_fields_main_program").value = 1
            import quorin_data.fields as m
            report([m.__name__, sys.modules["quorin_data.fields"] is m])
        """)
        self.assertEqual(got, ["__main__", True])

    def test_module_is_registered_under_its_full_name_whatever_the_spec_says(self):
        got = run_fresh(f"""
            import importlib.util, sys
            path = {module_path()!r}
            spec = importlib.util.spec_from_file_location("vendored.fields", path)
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
            report([m.__name__, sys.modules.get("quorin_data.fields") is m, "vendored.fields" in sys.modules])
        """)
        self.assertEqual(got, ["vendored.fields", True, False])
        got = run_fresh(f"""
            import importlib.util, sys
            spec = importlib.util.spec_from_file_location("vendored.fields", {module_path()!r})
            sentinel = object()
            sys.modules["quorin_data.fields"] = sentinel
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
            report(sys.modules["quorin_data.fields"] is sentinel)
        """)
        self.assertTrue(got)

    def test_string_constants_are_the_interned_strings(self):
        got = run_fresh("""
            import sys
            import quorin_data.fields as m
            texts = set(m.OHLCV_FIELDS) | {m.PX_TURNOVER, m.NUM_TRDS, *m.FIELD_MAPS}
            for mapping in m.FIELD_MAPS.values():
                texts |= set(mapping) | set(mapping.values())
            texts |= {name for name in vars(m) if not name.startswith("__") or name == "__test__"}
            # A fresh copy of each text interns to the very object the module holds.
            report(sorted(t for t in texts if sys.intern("".join(list(t))) is not t))
        """)
        self.assertEqual(got, [])

    def test_names_are_interned_even_when_the_interned_table_cannot_grow(self):
        # The host leaves a string uninterned, and clears its MemoryError, when its table
        # of interned strings cannot grow. With the table filled to where the next new
        # string makes it grow, one allocation after another of the import fails, up to
        # the attempt in which the table grew. No text of the module stands in this code:
        # as constants, the compiler would intern them first.
        skip_unless_host_survives_failed_dict_growth(self)
        got = run_fresh(FAILURE_HELPERS, """
            import _imp, importlib.util, itertools, sys, _testcapi
            import typing, zlib, warnings
            def interned(text):
                if hasattr(sys, "_is_interned"):  # 3.13
                    return sys._is_interned(text)
                return sys.getrefcount(text) > 1 << 29  # 3.12 makes interned strings immortal
            _fillers = itertools.count()
            def table_is_full():
                text = "filler %d" % next(_fillers)
                _testcapi.set_nomemory(0)
                sys.intern(text)
                _testcapi.remove_mem_hooks()
                return not interned(text)
            spec = importlib.util.find_spec("quorin_data.fields")
            while not table_is_full():
                pass
            outcomes = []
            for n in itertools.count(1):
                module = importlib.util.module_from_spec(spec)
                _testcapi.set_nomemory(n, n + 1)
                try:
                    _imp.exec_dynamic(module)
                    outcome = "imported"
                except Exception as exc:
                    _testcapi.remove_mem_hooks()
                    outcome = [type(exc).__name__, own_entries(exc)]
                _testcapi.remove_mem_hooks()
                outcomes.append(outcome)
                if outcome == "imported" or not table_is_full():
                    break
            uninterned = []
            if outcome == "imported":
                texts = {name for name in vars(module) if not name.startswith("__")}
                texts |= {module.PX_TURNOVER, module.NUM_TRDS, *module.OHLCV_FIELDS, *module.FIELD_MAPS}
                for mapping in module.FIELD_MAPS.values():
                    texts |= set(mapping) | set(mapping.values())
                uninterned = sorted(t for t in texts if not interned(t))
            report({"uninterned": uninterned, "before_growth": outcomes[-2]})
        """)
        self.assertEqual(got["uninterned"], [])
        # The attempt whose failing allocation was the growth: a MemoryError of the string table.
        self.assertEqual(got["before_growth"], ["MemoryError", []])

    def test_the_failure_exit_takes_out_only_the_entry_that_it_made(self):
        # (what sys.modules holds under the full name before the exec, what the failing body
        # puts there, whether the exec is importlib's recipe with the caller's own entry)
        cases = {
            "no entry before": ("None", False, False, "gone"),
            "another object's entry before": ("sentinel", False, False, "sentinel"),
            "the entry replaced during the body": ("None", True, False, "replacement"),
            "the caller's entry, importlib's recipe": ("None", False, True, "module"),
        }
        for description, (before, replace, recipe, stays) in cases.items():
            with self.subTest(description):
                got = run_fresh(f"""
                    import importlib.util, sys, types
                    sentinel, replacement = object(), object()
                    class Typing(types.ModuleType):
                        @property
                        def Dict(self):  # line 4 fails, once it has replaced the entry if asked to
                            if {replace}:
                                sys.modules["quorin_data.fields"] = replacement
                            raise AttributeError("Dict")
                    if {before} is not None:
                        sys.modules["quorin_data.fields"] = {before}
                    if {recipe}:
                        spec = importlib.util.find_spec("quorin_data.fields")
                    else:
                        spec = importlib.util.spec_from_file_location("vendored.fields", {module_path()!r})
                    module = importlib.util.module_from_spec(spec)
                    if {recipe}:
                        sys.modules[spec.name] = module
                    sys.modules["typing"] = Typing("typing")
                    try:
                        spec.loader.exec_module(module)
                    except ImportError:
                        pass
                    del sys.modules["typing"]
                    left = sys.modules.get("quorin_data.fields")
                    named = {{None: "gone", id(sentinel): "sentinel", id(replacement): "replacement",
                              id(module): "module"}}
                    report(named.get(left and id(left), repr(left)))
                """)
                self.assertEqual(got, stays)
        got = run_fresh(FAILED_IMPORT, """
            import quorin_data.fields as m
            report([m.__name__, m.PX_LAST])
        """)
        self.assertEqual(got, ["quorin_data.fields", "PX_LAST"])

    def test_entries_name_the_file_whatever_zlib_inflates(self):
        got = run_fresh(FAILURE_HELPERS, """
            import sys, types, zlib as real
            renamed = types.SimpleNamespace(
                decompress=lambda data: real.decompress(data).replace(b"fields.py", b"fields.px"))
            files = []
            for fake_zlib in (renamed, real):
                sys.modules["zlib"] = fake_zlib
                sys.modules["typing"] = types.ModuleType("typing")  # line 4 fails
                try:
                    import quorin_data.fields
                except ImportError as exc:
                    files += [e[0] for e in entries(exc) if e[2] == "init quorin_data.fields"]
            report(files)
        """)
        self.assertEqual(got, ["quorin_data/fields.py", "quorin_data/fields.py"])

    def test_a_name_gone_at_its_read_back_is_a_name_error_carrying_the_name(self):
        got = run_fresh(FAILURE_HELPERS, BOUND_NAME_COLLIDER, """
            import sys, types, typing
            namespace = None
            class Typing(types.ModuleType):
                @property
                def Dict(self):  # runs at line 4, with the module registered
                    global namespace
                    if namespace is None:
                        namespace = vars(sys.modules["quorin_data.fields"])
                        namespace[Collider(namespace.__delitem__)] = None
                    return typing.Dict
            sys.modules["typing"] = Typing("typing")
            try:
                import quorin_data.fields
            except NameError as exc:
                report(describe(exc) | {"name": exc.name})
        """)
        self.assertEqual(got, {"type": "NameError", "message": "name 'PX_OPEN' is not defined", "notes": None,
                               "entries": [["quorin_data/fields.py", 15, "init quorin_data.fields"]],
                               "name": "PX_OPEN"})

    def test_an_error_of_a_lookup_is_no_missing_name(self):
        # Only a missing entry or attribute counts as not found; any other exception that a
        # lookup raises propagates from its statement, at its line.
        namespace_lookup = """
            import importlib.util
            spec = importlib.util.find_spec("quorin_data.fields")
            module = importlib.util.module_from_spec(spec)
            namespace = vars(module)
            def interrupt(name):
                raise KeyboardInterrupt("from the namespace")
            namespace[Collider(interrupt)] = None
            run = lambda: spec.loader.exec_module(module)
        """
        typing_attribute = """
            import sys, types
            class Typing(types.ModuleType):
                @property
                def Dict(self):
                    raise {}("from typing")
            sys.modules["typing"] = Typing("typing")
            run = lambda: __import__("quorin_data.fields")
        """
        cases = {
            "KeyboardInterrupt from the namespace": (namespace_lookup, "KeyboardInterrupt", "from the namespace", 15),
            "KeyboardInterrupt from typing's attribute": (typing_attribute.format("KeyboardInterrupt"),
                                                          "KeyboardInterrupt", "from typing", 4),
            "RecursionError from typing's attribute": (typing_attribute.format("RecursionError"), "RecursionError",
                                                       "from typing", 4),
        }
        for description, (setup, kind, message, line) in cases.items():
            with self.subTest(description):
                got = run_fresh(FAILURE_HELPERS, BOUND_NAME_COLLIDER, setup, """
                    try:
                        run()
                        report(None)
                    except BaseException as exc:
                        report(describe(exc))
                """)
                self.assertEqual(got, {"type": kind, "message": message, "notes": None,
                                       "entries": [["quorin_data/fields.py", line, "init quorin_data.fields"]]})

    # Code for a fresh interpreter: run() makes an import whose line 4 fails with `failure()`
    # (an AttributeError for Dict makes it an ImportError) and returns its exception; a key in
    # sys.modules that hashes as the module's name raises `removal_error()` at the failure
    # exit's lookup there, so the half-built module stays registered.
    FAILED_REMOVAL = """
        import _imp, importlib.util, sys, types
        class Collider:
            armed = False
            def __hash__(self):
                return hash("quorin_data.fields")
            def __eq__(self, other):
                if Collider.armed:
                    Collider.armed = False
                    raise removal_error()
                return False
        class Typing(types.ModuleType):
            @property
            def Dict(self):
                Collider.armed = True
                raise failure()
        sys.modules[Collider()] = None
        sys.modules["typing"] = Typing("typing")
        spec = importlib.util.find_spec("quorin_data.fields")
        module = importlib.util.module_from_spec(spec)
        def run():
            try:
                _imp.exec_dynamic(module)
            except BaseException as exc:
                return exc
    """

    def test_a_failed_removal_from_sys_modules_is_noted_on_the_import_error(self):
        got = run_fresh(FAILURE_HELPERS, self.FAILED_REMOVAL, """
            failure, removal_error = lambda: AttributeError("Dict"), lambda: KeyError("sys.modules refused")
            report(describe(run()) | {"stays": sys.modules.get("quorin_data.fields") is module})
        """)
        self.assertEqual(got, {"type": "ImportError", "message": "cannot import name Dict",
                               "entries": [["quorin_data/fields.py", 4, "init quorin_data.fields"]],
                               "notes": ["quorin_data.fields could not be removed from sys.modules after the failed "
                                         "import: KeyError('sys.modules refused')"],
                               "stays": True})

    def test_what_the_note_of_a_failed_removal_meets(self):
        # An Exception raised while the note is made is dropped, and a repr that fails gives
        # the removal error's type name; an error that is no Exception (from the removal
        # itself, its repr or the import exception's add_note) reaches the importer, with the
        # import's exception as its __context__.
        errors = """
            class Refusal(KeyError):
                def __init__(self, raises=None):
                    self.raises = raises
                def __repr__(self):
                    if self.raises:
                        raise self.raises("no repr")
                    return "Refusal()"
            class Noteless(Exception):
                def __init__(self, raises):
                    self.raises = raises
                def __str__(self):
                    return "from typing"
                def add_note(self, note):
                    raise self.raises("no note")
            missing = lambda: AttributeError("Dict")
        """
        note = "quorin_data.fields could not be removed from sys.modules after the failed import: "
        at_line_4 = [["quorin_data/fields.py", 4, "init quorin_data.fields"]]
        import_error = {"type": "ImportError", "message": "cannot import name Dict", "entries": at_line_4,
                        "notes": None}
        noteless = {"type": "Noteless", "message": "from typing", "entries": at_line_4, "notes": None}

        def stopped(kind, message):
            return {"type": kind, "message": message, "entries": [], "notes": None}
        # (what line 4 raises, what the removal raises, the exceptions along __context__)
        cases = {
            "a repr that fails": ("missing", "lambda: Refusal(ValueError)",
                                  [import_error | {"notes": [note + "Refusal"]}]),
            "a repr that is interrupted": ("missing", "lambda: Refusal(KeyboardInterrupt)",
                                           [stopped("KeyboardInterrupt", "no repr"), import_error]),
            "an add_note that fails": ("lambda: Noteless(ValueError)", "Refusal", [noteless]),
            "an add_note that exits": ("lambda: Noteless(SystemExit)", "Refusal",
                                       [stopped("SystemExit", "no note"), noteless]),
            "a removal that is interrupted": ("missing", "lambda: KeyboardInterrupt('no removal')",
                                              [stopped("KeyboardInterrupt", "no removal"), import_error]),
        }
        for description, (failure, removal_error, chain) in cases.items():
            with self.subTest(description):
                got = run_fresh(FAILURE_HELPERS, errors, f"""
                    failure, removal_error = {failure}, {removal_error}
                """, self.FAILED_REMOVAL, """
                    chain, link = [], run()
                    while link is not None and len(chain) < 3:
                        chain.append(describe(link))
                        link = link.__context__
                    report([chain, sys.modules.get("quorin_data.fields") is module])
                """)
                self.assertEqual(got, [chain, True])

    def test_an_import_while_the_failure_exit_runs_starts_anew(self):
        # Python code that the failure exit runs (the removal error's repr, the import
        # exception's add_note) imports the file under another name: it gets a new module,
        # whose body has run, never the failing one.
        nested_import = f"""
            import typing
            nested = []
            def import_again():
                sys.modules["typing"] = typing
                again_spec = importlib.util.spec_from_file_location("again.fields", {module_path()!r})
                again = importlib.util.module_from_spec(again_spec)
                again_spec.loader.exec_module(again)
                nested.append([again is module, getattr(again, "PX_LAST", None), again.__name__])
            class Refusal(KeyError):
                def __repr__(self):
                    import_again()
                    return "Refusal()"
            class Noted(Exception):
                def add_note(self, note):
                    import_again()
        """
        cases = {
            "from the removal error's repr": ("lambda: AttributeError('Dict')", "Refusal", "ImportError"),
            "from the import exception's add_note": ("lambda: Noted('from typing')", "KeyError", "Noted"),
        }
        for description, (failure, removal_error, kind) in cases.items():
            with self.subTest(description):
                got = run_fresh(nested_import, f"""
                    failure, removal_error = {failure}, {removal_error}
                """, self.FAILED_REMOVAL, """
                    exc = run()
                    report([type(exc).__name__, nested])
                """)
                self.assertEqual(got, [kind, [[False, "PX_LAST", "again.fields"]]])

    def test_the_name_goes_on_the_name_error_only(self):
        # The name is gone at its read-back, as above; then one allocation after another
        # fails while the NameError is made. A MemoryError in its place gets no name.
        got = run_fresh(BOUND_NAME_COLLIDER, """
            import importlib.util, _testcapi
            spec = importlib.util.find_spec("quorin_data.fields")
            def gone(name):
                del namespace[name]
                _testcapi.set_nomemory(n, n + 1)
            outcomes = set()
            for n in range(40):
                module = importlib.util.module_from_spec(spec)
                namespace = vars(module)
                namespace[Collider(gone)] = None
                try:
                    spec.loader.exec_module(module)
                except Exception as exc:
                    _testcapi.remove_mem_hooks()
                    outcomes.add((type(exc).__name__, getattr(exc, "name", None)))
                _testcapi.remove_mem_hooks()
            report(sorted(outcomes))
        """)
        self.assertIn(["MemoryError", None], got)
        self.assertIn(["NameError", "PX_OPEN"], got)
        # Now and then the host loses the NameError after the exec has returned it (an
        # allocation of its own fails there): a SystemError, which has no name either.
        self.assertEqual([outcome for outcome in got if outcome[0] != "NameError" and outcome[1] is not None], [])


class LazyImportTest(unittest.TestCase):
    """`lazy import` (PEP 810) of the module, and the module's own import of typing beside it."""

    # (description, interpreter options, code run in the child, expected report)
    CASES = [
        ("lazy import of the module", (), """
            import sys
            lazy import quorin_data.fields as m
            before = "quorin_data.fields" in sys.modules
            report([before, m.invert_map({"a": "b"}), sys.modules["quorin_data.fields"].PX_LAST])
        """, [False, {"b": "a"}, "PX_LAST"]),
        ("lazy from-import of its names", (), """
            import sys
            lazy from quorin_data.fields import invert_map, Dict
            before = "quorin_data.fields" in sys.modules
            import typing
            report([before, invert_map({"a": "b"}), Dict is typing.Dict])
        """, [False, {"b": "a"}, True]),
        ("typing imported lazily before, by the importer", (), """
            import sys
            sys.modules.pop("typing", None)
            lazy import typing
            before = "typing" in sys.modules
            import quorin_data.fields as m
            report([before, m.Dict is typing.Dict, type(vars(m)["Dict"]).__name__])
        """, [False, True, "_SpecialGenericAlias"]),
        ("every import lazy, typing not imported yet", ("-X", "lazy_imports=all"), """
            import sys
            sys.modules.pop("typing", None)
            import quorin_data.fields as m
            import typing
            report([m.invert_map({"a": "b"}), m.Dict is typing.Dict, type(vars(m)["Dict"]).__name__])
        """, [{"b": "a"}, True, "_SpecialGenericAlias"]),
    ]

    def test_lazy_imports(self):
        if not HOST_FACTS["lazy_imports"]:
            self.skipTest("this host has no lazy imports (PEP 810 came with CPython 3.15)")
        for description, options, code, expected in self.CASES:
            with self.subTest(description):
                self.assertEqual(run_fresh(code, options=options), expected)


class TypingImportTest(unittest.TestCase):
    """The statement `from typing import Dict` at line 4."""

    SPY = """
        import sys, types
        events = []
        class SpyModule(types.ModuleType):
            # Of the module it finds in sys.modules, only the host's import
            # call (with a from-list) asks for __path__.
            @property
            def __path__(self):
                events.append("import call")
                raise AttributeError("__path__")
    """

    def test_registry_first_then_direct_import_never_through_builtins_import(self):
        got = run_fresh(self.SPY, """
            import builtins, typing
            spy = SpyModule("typing")
            spy.Dict = typing.Dict
            sys.modules["typing"] = spy
            imported = []
            original = builtins.__import__
            def replaced(name, *args, **kwargs):
                imported.append(name)
                return original(name, *args, **kwargs)
            builtins.__import__ = replaced
            import quorin_data.fields as m
            report({"events": events, "typing_via_import": "typing" in imported, "dict": m.Dict is typing.Dict})
        """)
        self.assertEqual(got, {"events": [], "typing_via_import": False, "dict": True})

    def test_typing_without_dict(self):
        got = run_fresh(FAILURE_HELPERS, self.SPY, """
            spy = SpyModule("typing")
            sys.modules["typing"] = spy
            fallback = object()
            sys.modules["typing.Dict"] = fallback
            import quorin_data.fields as m
            report({"fallback": m.Dict is fallback, "calls": events})
        """)
        self.assertEqual(got, {"fallback": True, "calls": ["import call"]})
        got = run_fresh(FAILURE_HELPERS, """
            import sys, types
            sys.modules["typing"] = types.ModuleType("typing")
            try:
                import quorin_data.fields
            except ImportError as exc:
                namespace = exc.__traceback__.tb_next.tb_frame.f_globals
                report({"failure": describe(exc), "bound": [n for n in ("Dict", "PX_OPEN", "NUM_TRDS") if n in namespace]})
        """)
        self.assertEqual(got["failure"]["message"], "cannot import name Dict")
        self.assertEqual(got["failure"]["entries"], [["quorin_data/fields.py", 4, "init quorin_data.fields"]])
        self.assertEqual(got["bound"], [])

    def test_an_error_of_dict_fails_the_import_without_a_word_on_stderr(self):
        # typing's Dict raises: the import fails at line 4 with that error, as Python's own
        # statement does, and nothing reaches stderr or sys.unraisablehook, where the host's
        # PyObject_HasAttr sends the error it swallows from 3.13 on.
        got = run_fresh(FAILURE_HELPERS, """
            import ctypes, io, sys, types
            class Typing(types.ModuleType):
                @property
                def Dict(self):
                    raise LookupError("Dict refused")
            unraisable = []
            sys.unraisablehook = lambda hooked: unraisable.append(str(hooked.exc_value))
            def attempt(action):
                saved, sys.stderr = sys.stderr, io.StringIO()
                try:
                    action()
                    outcome = None
                except Exception as exc:
                    outcome = describe(exc)
                written, sys.stderr = sys.stderr.getvalue(), saved
                return [outcome, written, unraisable[:]]
            sys.modules["typing"] = Typing("typing")
            has_attr = ctypes.pythonapi.PyObject_HasAttr
            has_attr.argtypes = [ctypes.py_object, ctypes.py_object]
            host = attempt(lambda: has_attr(sys.modules["typing"], "Dict"))
            unraisable.clear()
            python = attempt(lambda: exec("from typing import Dict", {}))
            module = attempt(lambda: __import__("quorin_data.fields"))
            report({"host": host[2], "python": python, "module": module})
        """)
        self.assertEqual(got["host"], ["Dict refused"] if HOST_FACTS["has_attr_reports"] else [])
        refused = {"type": "LookupError", "message": "Dict refused", "notes": None}
        self.assertEqual(got["python"], [refused | {"entries": []}, "", []])
        self.assertEqual(got["module"], [refused | {"entries": [["quorin_data/fields.py", 4, "init quorin_data.fields"]]},
                                         "", []])

    def test_repeated_failures_at_a_line_reuse_one_code_object(self):
        got = run_fresh("""
            import sys, types
            codes = []
            for attempt in range(3):
                sys.modules["typing"] = types.ModuleType("typing")
                try:
                    import quorin_data.fields
                except ImportError as exc:
                    tb = exc.__traceback__
                    while tb.tb_frame.f_code.co_filename != "quorin_data/fields.py":
                        tb = tb.tb_next
                    code = tb.tb_frame.f_code
                    codes.append(code)
            del sys.modules["typing"]
            import quorin_data.fields
            code = codes[0]
            report({"same": all(c is code for c in codes), "lineno": tb.tb_lineno, "f_lineno": tb.tb_frame.f_lineno,
                    "code": [code.co_filename, code.co_name, code.co_firstlineno]})
        """)
        self.assertEqual(got, {"same": True, "lineno": 4, "f_lineno": 4,
                               "code": ["quorin_data/fields.py", "init quorin_data.fields", 4]})

    def test_failing_typing_import_reports_line_4_above_the_importers_entries(self):
        got = run_fresh(FAILURE_HELPERS, """
            import sys
            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name == "typing":
                        raise LookupError("no typing here")
            sys.modules.pop("typing", None)
            sys.meta_path.insert(0, Refuse())
            try:
                import quorin_data.fields
            except LookupError as exc:
                all_entries = entries(exc)
                report({"failure": describe(exc), "names": [e[2] for e in all_entries]})
        """)
        self.assertEqual(got["failure"]["entries"], [["quorin_data/fields.py", 4, "init quorin_data.fields"]])
        names = got["names"]
        # Our entry sits below the importer's frame and above the frames of
        # the code that the statement ran.
        self.assertLess(names.index("<module>"), names.index("init quorin_data.fields"))
        self.assertLess(names.index("init quorin_data.fields"), names.index("find_spec"))


if __name__ == "__main__":
    unittest.main()
