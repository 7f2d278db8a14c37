// The module frame of quorin_data.fields: the definition that PyInit_fields
// hands to the host, and the create and exec steps of multi-phase
// initialisation, in the order the host runs them.
#include "code_object.h"
#include "function_object.h"
#include "host_api.h"
#include "module_state.h"
#include "vocabulary.h"

#include <cstdint>
#include <cstring>
#include <utility>

// Set non-zero by a loader before the exec step to run the module as the
// program's main module (its __name__ becomes "__main__").
extern "C" Py_EXPORTED_SYMBOL int32_t quorin_data_fields_main_program;
int32_t quorin_data_fields_main_program = 0;

// The host version the module is built for; a test build can claim another.
#ifndef QUORIN_BUILT_FOR_VERSION_HEX
#define QUORIN_BUILT_FOR_VERSION_HEX PY_VERSION_HEX
#endif

namespace quorin::fields {

ModuleState g_state = {};
host::Mutex g_state_mutex;

namespace {

// The one module object that this process has initialised or is
// initialising. Never released once an import has succeeded.
PyObject *g_module = nullptr;
// Whether g_module's exec step has succeeded; until then it is half made.
bool g_module_ready = false;
// The interpreter that first asked for the module; kept even when its import fails.
int64_t g_first_interpreter = -1;
// Guards all three: every create step reads them, on whatever thread imports.
host::Mutex g_module_mutex;

constexpr char kModuleName[] = "quorin_data.fields";
constexpr uint32_t kBuiltForVersion = QUORIN_BUILT_FOR_VERSION_HEX;

// ---- create step ---------------------------------------------------------

struct SpecAttribute {
    const char *spec_name;
    const char *module_key;
    bool copies_none;
};

constexpr SpecAttribute kSpecAttributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

// All module state is process-wide, so only the first interpreter may have
// it. Hands back the module already made in this process, if there is one.
int admit_interpreter(Ref &existing) noexcept {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return -1;
    }
    bool admitted = true;
    {
        host::Locked hold(g_module_mutex);
        if (g_first_interpreter == -1) {
            g_first_interpreter = id;
        }
        admitted = id == g_first_interpreter;
        if (admitted) {
            existing = Ref::borrow(g_module);
        }
    }
    if (!admitted) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return -1;
    }
    return 0;
}

int copy_spec_attributes(PyObject *spec, PyObject *module) noexcept {
    Ref dict = Ref::borrow(PyModule_GetDict(module));  // borrowed from the module
    for (const SpecAttribute &attribute : kSpecAttributes) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute.spec_name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && !attribute.copies_none) {
            continue;
        }
        if (PyDict_SetItemString(dict.get(), attribute.module_key, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject *fields_create(PyObject *spec, PyModuleDef *) noexcept {
    Ref module;
    if (admit_interpreter(module) < 0) {
        return nullptr;
    }
    if (module) {
        return module.release();
    }
    {
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) {
            return nullptr;
        }
        module = Ref::steal(PyModule_NewObject(name.get()));
    }
    if (!module || copy_spec_attributes(spec, module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- exec steps ----------------------------------------------------------

int store_module_dict(PyObject *module) noexcept {
    store_state(g_state.module_dict, Py_NewRef(PyModule_GetDict(module)));
    return 0;
}

// The module's __builtins__ is the builtins module itself, not its dictionary.
int store_builtins(PyObject *module) noexcept {
    Ref builtins = host::add_module_ref("builtins");
    if (!builtins) {
        return -1;
    }
    store_state(g_state.builtins, Py_NewRef(builtins.get()));
    return PyObject_SetAttrString(module, "__builtins__", builtins.get());
}

// Only the major and minor versions have to match.
int check_host_version() noexcept {
    if ((Py_Version >> 16) == (kBuiltForVersion >> 16)) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  static_cast<int>(kBuiltForVersion >> 24), static_cast<int>((kBuiltForVersion >> 16) & 0xFF),
                  kModuleName, "does not match", static_cast<int>(Py_Version >> 24),
                  static_cast<int>((Py_Version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

// A failed attempt leaves what an earlier one stored in place.
int store_empty_objects() noexcept {
    Ref tuple = Ref::steal(PyTuple_New(0));
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize("", 0));
    Ref unicode = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!tuple || !bytes || !unicode) {
        return -1;
    }
    store_state(g_state.empty_tuple, tuple.release());
    store_state(g_state.empty_bytes, bytes.release());
    store_state(g_state.empty_unicode, unicode.release());
    return 0;
}

int fail_string_table(const char *reason) noexcept {
    PyErr_Format(PyExc_ImportError, "%s, so the strings of %s cannot be initialised", reason, kModuleName);
    return -1;
}

// The texts are inflated from the zlib stream that the build compressed.
// zlib is an ordinary import that a caller can replace, so its result is
// checked before a byte of it is read.
Ref inflate_constants() noexcept {
    Ref decompress;
    {
        Ref zlib = Ref::steal(PyImport_ImportModule("zlib"));
        if (zlib) {
            decompress = Ref::steal(PyObject_GetAttrString(zlib.get(), "decompress"));
        }
    }
    if (!decompress) {
        fail_string_table("importing zlib.decompress failed");
        return Ref();
    }
    Ref view = Ref::steal(PyMemoryView_FromMemory(
        const_cast<char *>(reinterpret_cast<const char *>(kCompressedConstants)),
        static_cast<Py_ssize_t>(sizeof kCompressedConstants), PyBUF_READ));
    if (!view) {
        return Ref();
    }
    Ref inflated = Ref::steal(PyObject_CallOneArg(decompress.get(), view.get()));
    if (inflated && (!PyBytes_CheckExact(inflated.get()) ||
                     PyBytes_GET_SIZE(inflated.get()) != static_cast<Py_ssize_t>(kInflatedBytes))) {
        char reason[160];
        if (PyBytes_CheckExact(inflated.get())) {
            PyOS_snprintf(reason, sizeof reason, "zlib.decompress returned %zd bytes instead of %zu",
                          PyBytes_GET_SIZE(inflated.get()), kInflatedBytes);
        } else {
            PyOS_snprintf(reason, sizeof reason, "zlib.decompress returned a %.60s object instead of bytes",
                          Py_TYPE(inflated.get())->tp_name);
        }
        fail_string_table(reason);
        return Ref();
    }
    return inflated;
}

// Whether a constant that a retried import made is the one already in the
// table: the same text, or the same bytes.
bool same_constant(PyObject *held, PyObject *made) noexcept {
    if (PyUnicode_CheckExact(held) && PyUnicode_CheckExact(made)) {
        return PyUnicode_Compare(held, made) == 0;  // exact str: no Python code
    }
    return PyBytes_CheckExact(held) && PyBytes_CheckExact(made) && PyBytes_GET_SIZE(held) == PyBytes_GET_SIZE(made) &&
           std::memcmp(PyBytes_AS_STRING(held), PyBytes_AS_STRING(made), static_cast<std::size_t>(PyBytes_GET_SIZE(held))) == 0;
}

// Without the global lock, a call may read a constant at any moment without
// taking a reference, so a retried import keeps each constant that it would
// replace by an equal one; only a changed text (a replaced zlib) replaces it.
void store_constant(std::size_t position, PyObject *made) noexcept {
    PyObject *&field = g_state.constants[position];
    if (host::kFreeThreaded && field != nullptr && same_constant(field, made)) {
        Py_DECREF(made);
        return;
    }
    store_state(field, made);
}

int build_string_table() noexcept {
    Ref inflated = inflate_constants();
    if (!inflated) {
        return -1;
    }
    const char *cursor = PyBytes_AS_STRING(inflated.get());
    for (std::size_t i = 0; i < kStringCount; ++i) {
        PyObject *text = PyUnicode_DecodeUTF8(cursor, kStringLengths[i], "strict");
        if (i >= kPlainCount) {
            text = interned(text);
        }
        if (text == nullptr) {
            return -1;
        }
        store_constant(i, text);
        cursor += kStringLengths[i];
    }
    PyObject *line_table = PyBytes_FromStringAndSize(cursor, static_cast<Py_ssize_t>(kLineTableBytes));
    if (line_table == nullptr) {
        return -1;
    }
    store_constant(kStringCount, line_table);
    for (PyObject *constant : g_state.constants) {
        if (PyObject_Hash(constant) == -1) {
            return -1;
        }
    }
    return 0;
}

int mark_main_program(PyObject *module) noexcept {
    if (quorin_data_fields_main_program == 0) {
        return 0;
    }
    return PyObject_SetAttr(module, str(Str::dunder_name), str(Str::dunder_main));
}

// What a failing attempt of the exec step reports and undoes.
struct ExecAttempt {
    int failing_line = 0;     // the line of its traceback entry; 0: no entry
    bool registered = false;  // this attempt put the module into sys.modules
};

// The module is registered under its full name whatever the spec called it;
// an entry already there is left alone.
int register_module(PyObject *module, ExecAttempt &attempt) noexcept {
    Ref modules = Ref::borrow(PyImport_GetModuleDict());  // borrowed from the interpreter
    if (PyDict_GetItemWithError(modules.get(), str(Str::module_name)) != nullptr) {
        return 0;
    }
    PyErr_Clear();
    if (PyDict_SetItem(modules.get(), str(Str::module_name), module) < 0) {
        return -1;
    }
    attempt.registered = true;
    return 0;
}

// Whether an error that the failure exit meets may be dropped there: an
// Exception may, while a KeyboardInterrupt or SystemExit must reach the importer.
bool droppable(PyObject *error) noexcept {
    return PyErr_GivenExceptionMatches(error, PyExc_Exception) != 0;
}

// The pending exception, taken out of the thread state; none if none is pending.
Ref take_raised() noexcept {
    return Ref::steal(PyErr_GetRaisedException());
}

// `raised` with `set_aside` as its __context__ (see chained()).
Ref chain(Ref raised, Ref set_aside) noexcept {
    return Ref::steal(chained(raised.release(), set_aside.release()));
}

// Describes, in a note on the import's exception (set aside), the error of
// the removal that kept the half-built module in sys.modules. A note leaves
// the exception's own chain as it is, where a __context__ would replace it.
// Returns what the importer sees: the import's exception, or an error that is
// no Exception (the removal's, or one raised while the note is made), with
// the import's exception as its __context__.
Ref note_stale_module(Ref exception, Ref removal) noexcept {
    if (!droppable(removal.get())) {
        return chain(std::move(removal), std::move(exception));
    }
    Ref note = Ref::steal(PyUnicode_FromFormat(
        "%s could not be removed from sys.modules after the failed import: %R", kModuleName, removal.get()));
    if (!note) {
        Ref failure = take_raised();
        if (failure && !droppable(failure.get())) {
            return chain(std::move(failure), std::move(exception));
        }
        note = Ref::steal(PyUnicode_FromFormat("%s could not be removed from sys.modules after the failed import: %s",
                                               kModuleName, Py_TYPE(removal.get())->tp_name));
    }
    if (note) {
        add_note(exception.get(), note.get());
    }
    if (Ref failure = take_raised(); failure && !droppable(failure.get())) {
        return chain(std::move(failure), std::move(exception));
    }
    return exception;
}

// The host's import machinery removes only the spec's name, so a failed
// attempt takes out the entry it made itself, if it is still this module;
// a later import then starts again instead of finding the half-built one.
void unregister_module(PyObject *module) noexcept {
    Ref exception = take_raised();
    Ref modules = Ref::borrow(PyImport_GetModuleDict());  // borrowed from the interpreter
    // Held: the lookup may run a key's __eq__, which may import the module again and remake the table.
    Ref name = Ref::borrow(str(Str::module_name));
    PyObject *entry = PyDict_GetItemWithError(modules.get(), name.get());  // borrowed, only compared
    if (entry == module) {
        PyDict_DelItem(modules.get(), name.get());
    }
    if (Ref error = take_raised()) {
        exception = note_stale_module(std::move(exception), std::move(error));
    }
    PyErr_SetRaisedException(exception.release());
}

int bind_test_dict() noexcept {
    Ref tests = Ref::steal(PyDict_New());
    if (!tests) {
        return -1;
    }
    return PyDict_SetItem(g_state.module_dict, str(Str::dunder_test), tests.get());
}

// The import sequence. Until the string table exists, failures carry no
// traceback entry; afterwards attempt.failing_line says which line they report.
int run_exec_steps(PyObject *module, ExecAttempt &attempt) noexcept {
    if (store_module_dict(module) < 0 || store_builtins(module) < 0 || check_host_version() < 0 ||
        store_empty_objects() < 0 || build_string_table() < 0) {
        return -1;
    }
    attempt.failing_line = kImportStepLine;
    if (fetch_function_types() < 0 || mark_main_program(module) < 0 || register_module(module, attempt) < 0 ||
        make_invert_map_code() < 0) {
        return -1;
    }
    if (run_module_body(&attempt.failing_line) < 0) {
        return -1;
    }
    attempt.failing_line = kImportStepLine;
    return bind_test_dict();
}

// Makes `module` the process's module: 0 when it is now, 1 when it already
// was and is initialised, and -1 with an exception otherwise. While an exec
// step still runs (on another thread, or below on this one), every other
// fails with ImportError: success would pass off a half-made module, whose
// import may yet fail, as initialised, and "already imported" would be false.
int claim_module(PyObject *module) noexcept {
    bool other = false;
    bool ready = false;
    {
        host::Locked hold(g_module_mutex);
        if (g_module == nullptr) {
            g_module = Py_NewRef(module);
            return 0;
        }
        other = g_module != module;
        ready = g_module_ready;
    }
    if (!ready) {
        PyErr_SetString(PyExc_ImportError,
                        "Module 'fields' is still being initialised. Concurrent initialisation is not supported.");
        return -1;
    }
    if (other) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'fields' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    return 1;
}

void mark_module_ready() noexcept {
    host::Locked hold(g_module_mutex);
    g_module_ready = true;
}

// A later create step starts anew. The caller still holds the module.
void release_module() noexcept {
    PyObject *module = nullptr;
    {
        host::Locked hold(g_module_mutex);
        module = std::exchange(g_module, nullptr);
    }
    Py_XDECREF(module);
}

int fields_exec(PyObject *module) noexcept {
    if (const int claimed = claim_module(module); claimed != 0) {
        return claimed < 0 ? -1 : 0;
    }
    ExecAttempt attempt;
    if (run_exec_steps(module, attempt) == 0) {
        mark_module_ready();
        return 0;
    }
    // Cleared before the exit runs any Python code (a code watcher, a key's
    // __eq__, a note's __repr__, a finalizer), which may import the file
    // again: that import must start anew, not get this module.
    release_module();
    if (attempt.failing_line != 0) {
        add_traceback_entry(kInitFunctionName, attempt.failing_line);
    }
    if (attempt.registered) {
        unregister_module(module);
    }
    return -1;
}

// ---- definition ----------------------------------------------------------

PyModuleDef_Slot fields_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(fields_create)},
    {Py_mod_exec, reinterpret_cast<void *>(fields_exec)},
    QUORIN_FREE_THREADING_SLOTS
    {0, nullptr},
};

PyMethodDef fields_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef fields_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "fields",
    .m_doc = "Canonical Bloomberg-style field names and per-channel vendor maps.",
    .m_size = 0,
    .m_methods = fields_methods,
    .m_slots = fields_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace quorin::fields

PyMODINIT_FUNC PyInit_fields() {
    return PyModuleDef_Init(&quorin::fields::fields_module);
}
