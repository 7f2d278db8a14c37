// The exported function type and its metatype, and the creation of the
// invert_map object.
#include "function_object.h"

#include "host_api.h"
#include "invert_map.h"
#include "module_state.h"
#include "shared_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorin::fields {
namespace {

ExportedFunction *as_function(PyObject *self) noexcept {
    return reinterpret_cast<ExportedFunction *>(self);
}

PyCFunctionObject *as_method(PyObject *self) noexcept {
    return reinterpret_cast<PyCFunctionObject *>(self);
}

// ---- creation ------------------------------------------------------------

vectorcallfunc entry_for(int ml_flags) noexcept {
    return ml_flags == (METH_FASTCALL | METH_KEYWORDS) ? fast_call_entry : nullptr;
}

// The __annotate__ that an exported function starts with where functions
// keep one of their own, bound to the annotations it gives (below).
extern PyMethodDef own_annotate_def;

PyObject *make_function(PyMethodDef *def, PyObject *qualname, PyObject *module_name, PyObject *code,
                        PyObject *annotations) noexcept {
    const vectorcallfunc entry = entry_for(def->ml_flags);
    if (entry == nullptr) {
        PyErr_Format(PyExc_SystemError, "%s: exported functions take METH_FASTCALL | METH_KEYWORDS", def->ml_name);
        return nullptr;
    }
    // Made first: nothing that can fail comes after the object exists.
    Ref annotate;
    if (host::kFunctionsHaveAnnotate) {
        annotate = Ref::steal(PyCMethod_New(&own_annotate_def, annotations, nullptr, nullptr));
        if (!annotate) {
            return nullptr;
        }
    }
    ExportedFunction *f = PyObject_GC_New(ExportedFunction, g_state.function_type);
    if (f == nullptr) {
        return nullptr;
    }
    PyObject *self = reinterpret_cast<PyObject *>(f);
    f->base.func.m_ml = def;
    f->base.func.m_self = self;
    f->base.func.m_module = Py_NewRef(module_name);
    f->base.func.m_weakreflist = nullptr;
    f->base.func.vectorcall = entry;
    f->base.mm_class = nullptr;
    f->func_name = nullptr;
    f->func_qualname = Py_NewRef(qualname);
    f->func_doc = nullptr;
    f->func_globals = Py_NewRef(g_state.module_dict);
    f->func_code = Py_NewRef(code);
    f->flags = 0;
    f->defaults_tuple = nullptr;
    f->defaults_kwdict = nullptr;
    f->func_annotations = nullptr;
    f->func_is_coroutine = nullptr;
    f->func_annotate = nullptr;
    PyObject_GC_Track(self);
    host::defer_reference_counts(self);
    if (annotate) {
        // As a def's: the annotations are made from __annotate__ on first read.
        f->func_annotate = annotate.release();
    } else {
        f->func_annotations = Py_NewRef(annotations);
    }
    return self;
}

// ---- garbage collection and destruction ----------------------------------

// Every object reference that the record owns: traversal and clearing walk
// the same list, so neither can miss a field the other sees.
std::array<PyObject **, 12> owned_fields(ExportedFunction *f) noexcept {
    return {&f->base.func.m_module,
            reinterpret_cast<PyObject **>(&f->base.mm_class),
            &f->func_name,
            &f->func_qualname,
            &f->func_doc,
            &f->func_globals,
            &f->func_code,
            &f->defaults_tuple,
            &f->defaults_kwdict,
            &f->func_annotations,
            &f->func_is_coroutine,
            &f->func_annotate};
}

int func_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    for (PyObject **field : owned_fields(as_function(self))) {
        Py_VISIT(*field);
    }
    return host::visit_managed_dict(self, visit, arg);
}

int func_clear(PyObject *self) noexcept {
    for (PyObject **field : owned_fields(as_function(self))) {
        Py_CLEAR(*field);
    }
    host::clear_managed_dict(self);
    return 0;
}

void func_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_method(self)->m_weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    func_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- attributes ----------------------------------------------------------

// Fields that a getter or setter reads or replaces are taken in the object's
// critical section on a free-threaded host, as the host's own objects take
// theirs; a value that a setter replaces is released after it, since its
// release may run Python code.

// A new reference to the field, or none.
Ref read_field(PyObject *self, PyObject *&field) noexcept {
    Ref value;
    QUORIN_BEGIN_OBJECT_FIELDS(self);
    value = Ref::borrow(field);
    QUORIN_END_OBJECT_FIELDS();
    return value;
}

// Puts `value` (owned, or null) into the field and hands back what it held.
Ref swap_field(PyObject *self, PyObject *&field, PyObject *value) noexcept {
    PyObject *old = nullptr;
    QUORIN_BEGIN_OBJECT_FIELDS(self);
    old = std::exchange(field, value);
    QUORIN_END_OBJECT_FIELDS();
    return Ref::steal(old);
}

// The field, first made from `made` (a new reference, or null after a failure)
// when it is empty. Made outside the critical section, so that another thread
// may store its own first; then that one stays.
PyObject *field_or(PyObject *self, PyObject *&field, PyObject *made) noexcept {
    Ref value = Ref::steal(made);
    if (!value) {
        return nullptr;
    }
    Ref stored;  // another thread's, which stays; `made` is then released after the section
    QUORIN_BEGIN_OBJECT_FIELDS(self);
    if (field == nullptr) {
        field = Py_NewRef(value.get());
    } else {
        stored = Ref::borrow(field);
    }
    QUORIN_END_OBJECT_FIELDS();
    return stored ? stored.release() : value.release();
}

// Stores the annotations just made (owned) and hands back the ones to return. With a
// GIL they replace the field, as a def's do. Without one, threads whose first reads
// meet all get the dict stored first, as a def's readers do there: the host makes a
// def's inside the object's critical section.
PyObject *keep_annotations(PyObject *self, PyObject *&field, PyObject *made) noexcept {
    if constexpr (host::kFreeThreaded) {
        return field_or(self, field, made);
    } else {
        swap_field(self, field, Py_XNewRef(made));
        return made;
    }
}

// Null fields read as None.
PyObject *new_ref_or_none(PyObject *self, PyObject *&field) noexcept {
    Ref value = read_field(self, field);
    return value ? value.release() : Py_NewRef(Py_None);
}

// The attribute dictionary if it exists yet, without making it (on hosts
// whose functions have no __annotate__ of their own: 3.14 makes it here). A
// strong reference: a foreign key's __eq__, run by any lookup in it, may
// replace it.
Ref existing_dict(PyObject *self) noexcept {
    Ref dict;
    QUORIN_BEGIN_OBJECT_FIELDS(self);
    PyObject **slot = _PyObject_GetDictPtr(self);
    dict = Ref::borrow(slot != nullptr ? *slot : nullptr);
    QUORIN_END_OBJECT_FIELDS();
    return dict;
}

PyObject *func_get_doc(PyObject *self, void *) noexcept {
    ExportedFunction *f = as_function(self);
    if (Ref doc = read_field(self, f->func_doc)) {
        return doc.release();
    }
    const char *doc = f->base.func.m_ml->ml_doc;
    return field_or(self, f->func_doc, doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None));
}

int func_set_doc(PyObject *self, PyObject *value, void *) noexcept {
    swap_field(self, as_function(self)->func_doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject *func_get_name(PyObject *self, void *) noexcept {
    ExportedFunction *f = as_function(self);
    if (Ref name = read_field(self, f->func_name)) {
        return name.release();
    }
    return field_or(self, f->func_name, interned(PyUnicode_FromString(f->base.func.m_ml->ml_name)));
}

// __name__ and __qualname__ take a str (a subclass too) and refuse deletion.
int set_string_field(PyObject *self, PyObject *&field, PyObject *value, const char *message) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    swap_field(self, field, Py_NewRef(value));
    return 0;
}

int func_set_name(PyObject *self, PyObject *value, void *) noexcept {
    return set_string_field(self, as_function(self)->func_name, value, "__name__ must be set to a string object");
}

PyObject *func_get_qualname(PyObject *self, void *) noexcept {
    return new_ref_or_none(self, as_function(self)->func_qualname);
}

int func_set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    return set_string_field(self, as_function(self)->func_qualname, value,
                            "__qualname__ must be set to a string object");
}

PyObject *func_get_globals(PyObject *self, void *) noexcept {
    return new_ref_or_none(self, as_function(self)->func_globals);
}

PyObject *func_get_closure(PyObject *, void *) noexcept {
    Py_RETURN_NONE;
}

PyObject *func_get_code(PyObject *self, void *) noexcept {
    return new_ref_or_none(self, as_function(self)->func_code);
}

// The stored defaults are read back only; calls never consult them, and the
// warning says so. Under an error filter the old value stays.
int set_defaults_field(PyObject *self, PyObject *&field, PyObject *value, bool accepted, const char *type_message,
                       const char *warning) noexcept {
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !accepted) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return -1;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) {
        return -1;
    }
    swap_field(self, field, value == Py_None ? nullptr : Py_NewRef(value));
    return 0;
}

PyObject *func_get_defaults(PyObject *self, void *) noexcept {
    return new_ref_or_none(self, as_function(self)->defaults_tuple);
}

int func_set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_defaults_field(self, as_function(self)->defaults_tuple, value,
                              value != nullptr && PyTuple_Check(value), "__defaults__ must be set to a tuple object",
                              "changes to __defaults__ will not currently affect the values used in function calls");
}

PyObject *func_get_kwdefaults(PyObject *self, void *) noexcept {
    return new_ref_or_none(self, as_function(self)->defaults_kwdict);
}

int func_set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_defaults_field(self, as_function(self)->defaults_kwdict, value,
                              value != nullptr && PyDict_Check(value), "__kwdefaults__ must be set to a dict object",
                              "changes to __kwdefaults__ will not currently affect the values used in function calls");
}

// ---- annotations: __annotate__ in the attribute dictionary --------------
// Hosts whose functions have no __annotate__ (3.12, 3.13): the exported
// function keeps one in its attribute dictionary, and a read without one
// gives a new placeholder bound to the annotations.

// The annotations, made from a stored __annotate__ or empty when none are kept.
PyObject *annotations_of(PyObject *self) noexcept {
    ExportedFunction *f = as_function(self);
    if (Ref annotations = read_field(self, f->func_annotations)) {
        return annotations.release();
    }
    Ref annotate;
    if (Ref dict = existing_dict(self)) {
        if (host::dict_get_ref(dict.get(), str(Str::dunder_annotate), annotate) < 0) {
            return nullptr;
        }
    }
    Ref annotations;
    if (annotate && annotate.get() != Py_None) {
        Ref format = Ref::steal(PyLong_FromLong(1));  // the format of plain values
        annotations = format ? Ref::steal(PyObject_CallOneArg(annotate.get(), format.get())) : Ref();
        if (!annotations) {
            return nullptr;
        }
        if (!PyDict_Check(annotations.get())) {
            PyErr_SetString(PyExc_TypeError, "__annotate__ must return a dict");
            return nullptr;
        }
    } else {
        annotations = Ref::steal(PyDict_New());
        if (!annotations) {
            return nullptr;
        }
    }
    return keep_annotations(self, f->func_annotations, annotations.release());
}

int set_annotations_in_dict(PyObject *self, PyObject *value) noexcept {
    // The one step that can fail comes first, so a failed assignment changes nothing.
    Ref dict = existing_dict(self);
    if (dict && PyDict_SetItem(dict.get(), str(Str::dunder_annotate), Py_None) < 0) {
        return -1;
    }
    swap_field(self, as_function(self)->func_annotations, value == Py_None ? nullptr : Py_NewRef(value));
    return 0;
}

// Lets functools.wraps and annotation readers call __annotate__ on an exported function.
PyObject *annotate_placeholder(PyObject *annotations, PyObject *) noexcept {
    return Py_NewRef(annotations);
}

PyDoc_STRVAR(annotate_placeholder_doc,
             "Placeholder __annotate__ of an exported function: returns its annotations, so that\n"
             "functools.wraps works on exported function objects.");

PyMethodDef annotate_placeholder_def = {
    "__annotate__", annotate_placeholder, METH_VARARGS, annotate_placeholder_doc,
};

PyObject *annotate_from_dict(PyObject *self) noexcept {
    if (Ref dict = existing_dict(self)) {
        Ref stored;
        const int found = host::dict_get_ref(dict.get(), str(Str::dunder_annotate), stored);
        if (found != 0) {
            return stored.release();  // null after an error
        }
    }
    Ref annotations = Ref::steal(annotations_of(self));
    if (!annotations) {
        return nullptr;
    }
    return PyCMethod_New(&annotate_placeholder_def, annotations.get(), nullptr, nullptr);
}

int set_annotate_in_dict(PyObject *self, PyObject *value) noexcept {
    // Stored before the annotations are emptied, so a failed assignment changes nothing.
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict || PyDict_SetItem(dict.get(), str(Str::dunder_annotate), value) < 0) {
        return -1;
    }
    if (value != Py_None) {
        swap_field(self, as_function(self)->func_annotations, nullptr);
    }
    return 0;
}

// ---- annotations: __annotate__ of its own --------------------------------
// Hosts whose functions keep __annotate__ beside __annotations__ (3.14 on,
// PEP 649): the exported function keeps both as a def does, and its
// attribute dictionary plays no part.

// Made once at creation. Like a def's own __annotate__, it takes the format
// and gives a new dictionary on each call; unlike it, it answers every
// format, since the annotations are texts already and a reader that runs an
// __annotate__ under fake globals for the formats it refuses needs its code.
PyObject *own_annotate(PyObject *annotations, PyObject *) noexcept {
    return PyDict_Copy(annotations);
}

PyDoc_STRVAR(own_annotate_doc,
             "__annotate__(format, /)\n--\n\n"
             "The __annotate__ of an exported function: a new dictionary of its annotations, which are\n"
             "the same texts in every format.");

PyMethodDef own_annotate_def = {
    "__annotate__", own_annotate, METH_O, own_annotate_doc,
};

// As a def's __annotations__: made by calling __annotate__ with the format
// of plain values, or empty when it is None or unset.
PyObject *annotations_from_own_annotate(PyObject *self) noexcept {
    ExportedFunction *f = as_function(self);
    if (Ref annotations = read_field(self, f->func_annotations)) {
        return annotations.release();
    }
    Ref annotations;
    Ref annotate = read_field(self, f->func_annotate);  // held: the call may replace it
    if (annotate && PyCallable_Check(annotate.get())) {
        Ref format = Ref::steal(PyLong_FromLong(1));
        annotations = format ? Ref::steal(PyObject_CallOneArg(annotate.get(), format.get())) : Ref();
        if (!annotations) {
            return nullptr;
        }
        if (!PyDict_Check(annotations.get())) {
            host::set_non_dict_annotate_error(annotations.get());
            return nullptr;
        }
    } else {
        annotations = Ref::steal(PyDict_New());
        if (!annotations) {
            return nullptr;
        }
    }
    return keep_annotations(self, f->func_annotations, annotations.release());
}

// ---- annotations: the attributes -----------------------------------------

PyObject *func_get_annotations(PyObject *self, void *) noexcept {
    return host::kFunctionsHaveAnnotate ? annotations_from_own_annotate(self) : annotations_of(self);
}

int func_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    if (!host::kFunctionsHaveAnnotate) {
        return set_annotations_in_dict(self, value);
    }
    // Both fields change at once: no reader sees one without the other.
    ExportedFunction *f = as_function(self);
    Ref old_annotations;
    Ref old_annotate;
    QUORIN_BEGIN_OBJECT_FIELDS(self);
    old_annotations = Ref::steal(std::exchange(f->func_annotations, value == Py_None ? nullptr : Py_NewRef(value)));
    old_annotate = Ref::steal(std::exchange(f->func_annotate, nullptr));
    QUORIN_END_OBJECT_FIELDS();
    return 0;
}

PyObject *func_get_annotate(PyObject *self, void *) noexcept {
    return host::kFunctionsHaveAnnotate ? new_ref_or_none(self, as_function(self)->func_annotate)
                                        : annotate_from_dict(self);
}

int func_set_annotate(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    if (!host::kFunctionsHaveAnnotate) {
        return set_annotate_in_dict(self, value);
    }
    ExportedFunction *f = as_function(self);
    Ref old_annotate;
    Ref old_annotations;
    QUORIN_BEGIN_OBJECT_FIELDS(self);
    old_annotate = Ref::steal(std::exchange(f->func_annotate, Py_NewRef(value)));
    if (value != Py_None) {
        old_annotations = Ref::steal(std::exchange(f->func_annotations, nullptr));
    }
    QUORIN_END_OBJECT_FIELDS();
    return 0;
}

// No exported function is a coroutine function.
PyObject *func_get_is_coroutine(PyObject *self, void *) noexcept {
    ExportedFunction *f = as_function(self);
    if (Ref value = read_field(self, f->func_is_coroutine)) {
        return value.release();
    }
    return field_or(self, f->func_is_coroutine, Py_NewRef(Py_False));
}

// ---- methods and slots ---------------------------------------------------

// The qualified name, or "?" where a deletion left none.
Ref qualname_of(PyObject *self) noexcept {
    Ref qualname = read_field(self, as_function(self)->func_qualname);
    return qualname ? std::move(qualname) : Ref::borrow(str(Str::question_mark));
}

// Pickles as a reference to <__module__>.<__qualname__>.
PyObject *func_reduce(PyObject *self, PyObject *) noexcept {
    return qualname_of(self).release();
}

PyObject *func_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<quorin_function %U at %p>", qualname_of(self).get(), self);
}

PyObject *func_descr_get(PyObject *self, PyObject *instance, PyObject *) noexcept {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// One call's argument array: the positional arguments (borrowed from the
// caller's tuple), then the values of its keyword dict (owned), with the
// tuple of their names.
struct KeywordCall {
    PyObject **stack = nullptr;  // from PyMem_Malloc
    Py_ssize_t nargs = 0;
    Py_ssize_t copied = 0;  // values owned after the positional arguments
    Ref names;
    bool all_strings = true;

    KeywordCall() noexcept = default;
    KeywordCall(const KeywordCall &) = delete;
    KeywordCall &operator=(const KeywordCall &) = delete;
    ~KeywordCall() {
        for (Py_ssize_t i = 0; i < copied; ++i) {
            Py_DECREF(stack[nargs + i]);
        }
        PyMem_Free(stack);
    }
};

// Fills `call` from the positional arguments and `kwargs`; -1 with an
// exception when memory runs out. No user code runs meanwhile, so the dict
// keeps its size; on a free-threaded host the walk holds the dict's critical
// section, since another thread may change it up to then.
int copy_keywords(PyObject *kwargs, PyObject *const *positional, Py_ssize_t nargs, KeywordCall &call) noexcept {
    int status = 0;
    call.nargs = nargs;
    QUORIN_BEGIN_DICT_WALK(kwargs);
    const Py_ssize_t nkwargs = PyDict_GET_SIZE(kwargs);
    call.stack = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * static_cast<size_t>(nargs + nkwargs)));
    if (call.stack == nullptr) {
        PyErr_NoMemory();
        status = -1;
    } else if (call.names = Ref::steal(PyTuple_New(nkwargs)); !call.names) {
        status = -1;
    } else {
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            call.stack[i] = positional[i];
        }
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (call.copied < nkwargs && PyDict_Next(kwargs, &position, &key, &value)) {  // borrowed, taken at once
            call.all_strings = call.all_strings && PyUnicode_Check(key);
            PyTuple_SET_ITEM(call.names.get(), call.copied, Py_NewRef(key));
            call.stack[nargs + call.copied] = Py_NewRef(value);
            ++call.copied;
        }
    }
    QUORIN_END_DICT_WALK();
    return status;
}

// The call slot for callers that hold a tuple and a dict: puts them into one
// array with a tuple of keyword names and calls the fast-call entry.
PyObject *func_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    const vectorcallfunc entry = as_method(self)->vectorcall;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject *const *positional = reinterpret_cast<PyTupleObject *>(args)->ob_item;
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return entry(self, positional, static_cast<size_t>(nargs), nullptr);
    }
    KeywordCall call;
    if (copy_keywords(kwargs, positional, nargs, call) < 0) {
        return nullptr;
    }
    if (!call.all_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return nullptr;
    }
    return entry(self, call.stack, static_cast<size_t>(nargs), call.names.get());
}

// ---- tables --------------------------------------------------------------

PyGetSetDef function_getsets[] = {
    {"func_doc", func_get_doc, func_set_doc, nullptr, nullptr},
    {"__doc__", func_get_doc, func_set_doc, nullptr, nullptr},
    {"func_name", func_get_name, func_set_name, nullptr, nullptr},
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {"__qualname__", func_get_qualname, func_set_qualname, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_globals", func_get_globals, nullptr, nullptr, nullptr},
    {"__globals__", func_get_globals, nullptr, nullptr, nullptr},
    {"func_closure", func_get_closure, nullptr, nullptr, nullptr},
    {"__closure__", func_get_closure, nullptr, nullptr, nullptr},
    {"func_code", func_get_code, nullptr, nullptr, nullptr},
    {"__code__", func_get_code, nullptr, nullptr, nullptr},
    {"func_defaults", func_get_defaults, func_set_defaults, nullptr, nullptr},
    {"__defaults__", func_get_defaults, func_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", func_get_kwdefaults, func_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", func_get_annotations, func_set_annotations, nullptr, nullptr},
    {"__annotate__", func_get_annotate, func_set_annotate, nullptr, nullptr},
    {"_is_coroutine", func_get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyMemberDef function_members[] = {
    // _Py_T_OBJECT, unlike Py_T_OBJECT_EX, reads a deleted value as None.
    {"__module__", _Py_T_OBJECT, offsetof(PyCFunctionObject, m_module), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(PyCFunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(PyCFunctionObject, m_weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},  // sentinel
};

PyMethodDef function_methods[] = {
    {"__reduce__", func_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(func_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(func_repr)},
    {Py_tp_call, reinterpret_cast<void *>(func_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(func_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getsets},
    {Py_tp_descr_get, reinterpret_cast<void *>(func_descr_get)},
    {0, nullptr},  // sentinel
};

PyType_Spec function_spec = {
    .name = QUORIN_SHARED_TYPE_REGISTRY ".exported_function",
    .basicsize = static_cast<int>(sizeof(ExportedFunction)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MANAGED_DICT,
    .slots = function_slots,
};

// ---- the metatype --------------------------------------------------------

// Types of the registry report the registry as their module.
PyObject *metatype_get_module(PyObject *, void *) noexcept {
    return PyUnicode_FromString(kSharedTypeRegistry);
}

// The metatype makes no types. Its flags leave it no tp_new, and the type_new
// of 3.12 and 3.13 calls the tp_new of the winning metaclass without a null
// check (type(name, (exported_function,), {})), so there the registry gives
// it this one when it makes it, which refuses in the words that the host uses
// for a type without one.
PyObject *metatype_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

PyGetSetDef metatype_getsets[] = {
    {"__module__", metatype_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyType_Slot metatype_slots[] = {
    {Py_tp_getset, metatype_getsets},
    {0, nullptr},  // sentinel
};

PyType_Spec metatype_spec = {
    .name = QUORIN_SHARED_TYPE_REGISTRY ".exported_function_type",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = metatype_slots,
};

}  // namespace

int fetch_function_types() noexcept {
    PyTypeObject *metatype =
        fetch_shared_type({.spec = &metatype_spec, .metaclass = &PyType_Type, .base = &PyType_Type,
                           .refusal = host::kMetatypeNeedsRefusal ? metatype_new : nullptr});
    if (metatype == nullptr) {
        return -1;
    }
    store_state(g_state.shared_metatype, metatype);
    PyTypeObject *function_type =
        fetch_shared_type({.spec = &function_spec, .metaclass = metatype, .base = &PyBaseObject_Type, .refusal = nullptr});
    if (function_type == nullptr) {
        return -1;
    }
    store_state(g_state.function_type, function_type);
    return 0;
}

PyObject *make_invert_map() noexcept {
    // The annotations are texts, never evaluated; both name one string.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), str(Str::mapping), str(Str::annotation_text)) < 0 ||
        PyDict_SetItem(annotations.get(), str(Str::return_key), str(Str::annotation_text)) < 0) {
        return nullptr;
    }
    return make_function(&invert_map_def, str(Str::invert_map), str(Str::module_name),
                         code_object(CodeObject::invert_map), annotations.get());
}

}  // namespace quorin::fields
