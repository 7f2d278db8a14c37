// The module body of quorin_data.fields, statement by statement, as tables:
// the canonical field names, OHLCV_FIELDS, the vendor maps and the channel
// registry. Each row carries the source line that its failure reports.
#include "vocabulary.h"

#include "function_object.h"
#include "host_api.h"
#include "module_state.h"

#include <span>

namespace quorin::fields {
namespace {

// One side of a dictionary entry: a module-level name read back through the
// global lookup, or a string constant taken as it is.
struct Item {
    Str text;
    bool is_name;
};

constexpr Item name(Str text) noexcept { return {text, true}; }
constexpr Item text(Str text) noexcept { return {text, false}; }

struct Entry {
    Item key;
    Item value;
    int line;
};

enum class Op : unsigned char {
    import_from,  // from <module> import <target>
    constant,     // <target> = "<target>"
    tuple,        // <target> = (<names>...)
    dict,         // <target> = {<entries>...}
    function,     // def <target>(...): the exported function object
};

struct Statement {
    int line;  // the statement's own line, where binding its name is reported
    Op op;
    Str target;
    Str module = Str::typing;  // import_from only
    std::span<const Str> names = {};  // tuple only
    int first_entry_line = 0;  // dict only: creating it, or storing an entry
    std::span<const Entry> entries = {};  // dict only
};

// ---- the tables ----------------------------------------------------------

constexpr Str kOhlcvFields[] = {Str::PX_OPEN, Str::PX_HIGH, Str::PX_LOW, Str::PX_LAST, Str::PX_VOLUME};

constexpr Entry kYahooFldToVendor[] = {
    {name(Str::PX_OPEN), text(Str::Open), 19},
    {name(Str::PX_HIGH), text(Str::High), 20},
    {name(Str::PX_LOW), text(Str::Low), 21},
    {name(Str::PX_LAST), text(Str::Close), 22},
    {name(Str::PX_VOLUME), text(Str::Volume), 23},
};

// Tushare's own column order: high, close, low, open, volume, turnover.
constexpr Entry kTushareFldToVendor[] = {
    {name(Str::PX_HIGH), text(Str::high), 27},
    {name(Str::PX_LAST), text(Str::close), 28},
    {name(Str::PX_LOW), text(Str::low), 29},
    {name(Str::PX_OPEN), text(Str::open), 30},
    {name(Str::PX_VOLUME), text(Str::vol), 31},
    {name(Str::PX_TURNOVER), text(Str::amount), 32},
};

constexpr Entry kXtdataFldToVendor[] = {
    {name(Str::PX_OPEN), text(Str::open), 36},
    {name(Str::PX_HIGH), text(Str::high), 37},
    {name(Str::PX_LOW), text(Str::low), 38},
    {name(Str::PX_LAST), text(Str::close), 39},
    {name(Str::PX_VOLUME), text(Str::volume), 40},
};

constexpr Entry kVendorBarToPx[] = {
    {text(Str::open), name(Str::PX_OPEN), 45},
    {text(Str::high), name(Str::PX_HIGH), 46},
    {text(Str::low), name(Str::PX_LOW), 47},
    {text(Str::close), name(Str::PX_LAST), 48},
    {text(Str::volume), name(Str::PX_VOLUME), 49},
    {text(Str::num_ticks), name(Str::NUM_TRDS), 50},
    {text(Str::num_trds), name(Str::NUM_TRDS), 51},
};

constexpr Entry kPxToOhlcv[] = {
    {name(Str::PX_OPEN), text(Str::open), 56},
    {name(Str::PX_HIGH), text(Str::high), 57},
    {name(Str::PX_LOW), text(Str::low), 58},
    {name(Str::PX_LAST), text(Str::close), 59},
    {name(Str::PX_VOLUME), text(Str::volume), 60},
};

constexpr Entry kFieldMaps[] = {
    {text(Str::yahoo), name(Str::YAHOO_FLD_TO_VENDOR), 64},
    {text(Str::tushare), name(Str::TUSHARE_FLD_TO_VENDOR), 65},
    {text(Str::xtdata), name(Str::XTDATA_FLD_TO_VENDOR), 66},
    {text(Str::bqia), name(Str::VENDOR_BAR_TO_PX), 67},
    {text(Str::localcsv), name(Str::VENDOR_BAR_TO_PX), 68},
};

constexpr Statement kModuleBody[] = {
    {.line = 4, .op = Op::import_from, .target = Str::Dict, .module = Str::typing},
    {.line = 7, .op = Op::constant, .target = Str::PX_OPEN},
    {.line = 8, .op = Op::constant, .target = Str::PX_HIGH},
    {.line = 9, .op = Op::constant, .target = Str::PX_LOW},
    {.line = 10, .op = Op::constant, .target = Str::PX_LAST},
    {.line = 11, .op = Op::constant, .target = Str::PX_VOLUME},
    {.line = 12, .op = Op::constant, .target = Str::PX_TURNOVER},
    {.line = 13, .op = Op::constant, .target = Str::NUM_TRDS},
    {.line = 15, .op = Op::tuple, .target = Str::OHLCV_FIELDS, .names = kOhlcvFields},
    {.line = 18, .op = Op::dict, .target = Str::YAHOO_FLD_TO_VENDOR, .first_entry_line = 19, .entries = kYahooFldToVendor},
    {.line = 26, .op = Op::dict, .target = Str::TUSHARE_FLD_TO_VENDOR, .first_entry_line = 27, .entries = kTushareFldToVendor},
    {.line = 35, .op = Op::dict, .target = Str::XTDATA_FLD_TO_VENDOR, .first_entry_line = 36, .entries = kXtdataFldToVendor},
    {.line = 44, .op = Op::dict, .target = Str::VENDOR_BAR_TO_PX, .first_entry_line = 45, .entries = kVendorBarToPx},
    {.line = 55, .op = Op::dict, .target = Str::PX_TO_OHLCV, .first_entry_line = 56, .entries = kPxToOhlcv},
    {.line = 63, .op = Op::dict, .target = Str::FIELD_MAPS, .first_entry_line = 64, .entries = kFieldMaps},
    {.line = 72, .op = Op::function, .target = Str::invert_map},
};

// ---- the statements ------------------------------------------------------

int bind(Str target, PyObject *value) noexcept {
    return PyDict_SetItem(g_state.module_dict, str(target), value);
}

// `<module>.<name>` as the registry holds it, for a module that offers the
// name only as a submodule. Every failure here counts as finding nothing.
Ref find_submodule(PyObject *module, PyObject *attribute) noexcept {
    const char *module_name = PyModule_GetName(module);
    Ref found;
    if (module_name != nullptr) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%s%U%U", module_name, str(Str::dot), attribute));
        if (full) {
            found = Ref::steal(PyImport_GetModule(full.get()));
        }
    }
    if (!found) {
        PyErr_Clear();
    }
    return found;
}

// Takes the module from sys.modules when it already offers the name, and
// otherwise imports it through the host's import function directly, so a
// replaced builtins.__import__ is never consulted. An error of the first look
// at the name is dropped without a word, as 3.12's check drops it: the
// attribute read after the import meets it again if it recurs.
int import_from(const Statement &statement) noexcept {
    PyObject *module_name = str(statement.module);
    PyObject *attribute = str(statement.target);
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (!module && PyErr_Occurred()) {
        return -1;
    }
    if (module && !host::has_attribute_quietly(module.get(), attribute)) {
        module.reset();
    }
    if (!module) {
        Ref locals = Ref::steal(PyDict_New());
        Ref from_list = Ref::steal(PyList_New(1));
        if (!locals || !from_list) {
            return -1;
        }
        PyList_SET_ITEM(from_list.get(), 0, Py_NewRef(attribute));
        module = Ref::steal(
            PyImport_ImportModuleLevelObject(module_name, g_state.module_dict, locals.get(), from_list.get(), 0));
        if (!module) {
            return -1;
        }
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attribute));
    if (!value) {
        // Only a missing attribute is "cannot import"; any other error is the statement's own.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        value = find_submodule(module.get(), attribute);
        if (!value) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", attribute);
            return -1;
        }
    }
    return bind(statement.target, value.get());
}

int bind_constant(const Statement &statement) noexcept {
    return bind(statement.target, str(statement.target));
}

int build_tuple(const Statement &statement) noexcept {
    constexpr std::size_t kMaxItems = 8;
    Ref items[kMaxItems];
    const std::size_t count = statement.names.size();
    static_assert(std::size(kOhlcvFields) <= kMaxItems);
    for (std::size_t i = 0; i < count; ++i) {
        items[i] = Ref::steal(lookup_global(str(statement.names[i])));
        if (!items[i]) {
            return -1;
        }
    }
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) {
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return bind(statement.target, tuple.get());
}

Ref take_item(const Item &item) noexcept {
    return item.is_name ? Ref::steal(lookup_global(str(item.text))) : Ref::borrow(str(item.text));
}

int build_dict(const Statement &statement, int *failing_line) noexcept {
    *failing_line = statement.first_entry_line;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return -1;
    }
    for (const Entry &entry : statement.entries) {
        Ref key = take_item(entry.key);
        Ref value = key ? take_item(entry.value) : Ref();
        if (!value) {
            *failing_line = entry.line;
            return -1;
        }
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return -1;
        }
    }
    *failing_line = statement.line;
    return bind(statement.target, dict.get());
}

// The namespace holds the only reference to the new function object.
int define_function(const Statement &statement) noexcept {
    Ref function = Ref::steal(make_invert_map());
    return function ? bind(statement.target, function.get()) : -1;
}

int run_statement(const Statement &statement, int *failing_line) noexcept {
    *failing_line = statement.line;
    switch (statement.op) {
    case Op::import_from:
        return import_from(statement);
    case Op::constant:
        return bind_constant(statement);
    case Op::tuple:
        return build_tuple(statement);
    case Op::dict:
        return build_dict(statement, failing_line);
    case Op::function:
        return define_function(statement);
    }
    Py_UNREACHABLE();
}

}  // namespace

PyObject *lookup_global(PyObject *name) noexcept {
    Ref in_namespace;
    const int in = host::dict_get_ref(g_state.module_dict, name, in_namespace);
    if (in != 0) {
        // Null after an error, which is not "no entry": a foreign key's __eq__ raised, or an interrupt.
        return in_namespace.release();
    }
    PyObject *found = nullptr;
    Ref builtins = Ref::borrow(g_state.builtins);
    if (Py_TYPE(builtins.get())->tp_getattro == PyObject_GenericGetAttr) {
        found = _PyObject_GenericGetAttrWithDict(builtins.get(), name, nullptr, 1);
    } else {
        found = PyObject_GetAttr(builtins.get(), name);
        if (found == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        }
    }
    if (found == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        // The name, as the interpreter's own NameError carries it for its
        // "Did you mean" hint.
        PyObject *error = PyErr_GetRaisedException();
        if (Py_IS_TYPE(error, reinterpret_cast<PyTypeObject *>(PyExc_NameError))) {
            Py_XSETREF(reinterpret_cast<PyNameErrorObject *>(error)->name, Py_NewRef(name));
        }
        PyErr_SetRaisedException(error);
    }
    return found;
}

int run_module_body(int *failing_line) noexcept {
    for (const Statement &statement : kModuleBody) {
        if (run_statement(statement, failing_line) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace quorin::fields
