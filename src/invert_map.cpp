// invert_map(mapping): binding its one argument, the exact-dict check, and
// the inversion walk.
#include "invert_map.h"

#include "host_api.h"
#include "module_state.h"

#include <cstring>

#ifndef QUORIN_ANNOTATION_TYPING
#define QUORIN_ANNOTATION_TYPING 1
#endif

namespace quorin::fields {
namespace {

constexpr char kName[] = "invert_map";
constexpr int kBindingLine = 72;
constexpr int kBodyLine = 73;

PyObject *parameter_name() noexcept {
    return str(Str::mapping);
}

// ---- binding -------------------------------------------------------------

[[gnu::cold]] int count_error(Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", kName, "exactly",
                 Py_ssize_t{1}, "", given);
    return -1;
}

[[gnu::cold]] int keyword_error(const char *format, PyObject *name) noexcept {
    PyErr_Format(PyExc_TypeError, format, kName, name);
    return -1;
}

// Same hash, length, width and code units: equal text, decided without
// calling into the host's comparison.
bool same_text(PyObject *name, PyObject *parameter) noexcept {
    return PyObject_Hash(name) == PyObject_Hash(parameter) &&
           PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(parameter) &&
           PyUnicode_KIND(name) == PyUnicode_KIND(parameter) &&
           std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(parameter),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)) * PyUnicode_KIND(name)) == 0;
}

// 1 when the keyword name is the parameter's, 0 when not, -1 on error.
[[gnu::cold]] int names_parameter(PyObject *name) noexcept {
    PyObject *parameter = parameter_name();
    if (PyUnicode_CheckExact(name)) {
        return same_text(name, parameter) ? 1 : 0;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kName);
        return -1;
    }
    return PyObject_RichCompareBool(parameter, name, Py_EQ);
}

// Binds the one parameter from the caller's array in place. Positional
// count first, then the keyword names in their order.
int bind_mapping(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Ref &bound) noexcept {
    const Py_ssize_t nkwargs = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkwargs == 0) {
        if (nargs != 1) {
            return count_error(nargs);
        }
        bound = Ref::borrow(args[0]);
        return 0;
    }
    if (nargs > 1) {
        return count_error(nargs);
    }
    if (nargs == 1) {
        bound = Ref::borrow(args[0]);
    }
    for (Py_ssize_t i = 0; i < nkwargs; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        PyObject *value = args[nargs + i];
        if (nargs == 0 && name == parameter_name()) {
            bound = Ref::borrow(value);
            continue;
        }
        const int match = names_parameter(name);
        if (match < 0) {
            return -1;
        }
        if (match == 0) {
            return keyword_error("%s() got an unexpected keyword argument '%U'", name);
        }
        if (nargs == 1) {
            return keyword_error("%s() got multiple values for keyword argument '%U'", name);
        }
        bound = Ref::borrow(value);
    }
    return 0;
}

// ---- the type check ------------------------------------------------------

// By identity in the method resolution order, or along the base chain of a
// type whose order is not set yet; isinstance hooks play no part.
bool derives_from_dict(PyTypeObject *type) noexcept {
    PyObject *mro = type->tp_mro;
    PyObject *dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    if (mro != nullptr && PyTuple_Check(mro)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            if (PyTuple_GET_ITEM(mro, i) == dict_type) {
                return true;
            }
        }
        return false;
    }
    for (PyTypeObject *base = type; base != nullptr; base = base->tp_base) {
        if (base == &PyDict_Type) {
            return true;
        }
    }
    return false;
}

// Whatever add_note raises is dropped: the TypeError is what the caller gets.
// An exception that took its place (no memory for the TypeError) gets no note.
void attach_subclass_note() noexcept {
    PyObject *exception = PyErr_GetRaisedException();
    if (Py_IS_TYPE(exception, reinterpret_cast<PyTypeObject *>(PyExc_TypeError))) {
        add_note(exception, str(Str::subclass_note));
    }
    PyErr_SetRaisedException(exception);
}

bool accepted(PyObject *mapping) noexcept {
#if QUORIN_ANNOTATION_TYPING
    return PyDict_CheckExact(mapping);
#else
    return PyDict_Check(mapping);
#endif
}

[[gnu::cold]] void type_error(PyObject *mapping) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "mapping",
                 PyDict_Type.tp_name, Py_TYPE(mapping)->tp_name);
    if (derives_from_dict(Py_TYPE(mapping))) {
        attach_subclass_note();
    }
}

// ---- the inversion -------------------------------------------------------

// The quiet walk. While every value stored so far is an exact str or an exact
// int, nothing but the host's own code runs during the walk, so nobody can see
// the walk's references or change the argument, and the guarded walk's
// references and size guard can be left out. That rests on the host facts
// that host_api.h lists, and on one of the walk's own: a
// store releases only a value it replaces, which is a key of the argument, so
// the argument still holds it.

// The guarded walk, from the entry (key, value) that the walk stands at, with
// `position` after it. Values' __hash__ and __eq__ may run any code, so the
// walk holds its own references to the argument (and, when the caller's binding
// holds none, the bound-argument slot's) and to the current entry, and checks
// the size before each further step, the one that finds no entry included.
// No code has run since the walk began, so the size is still the one it began with.
[[gnu::noinline]] PyObject *walk_guarded(PyObject *mapping, PyObject *result, Py_ssize_t position, PyObject *key,
                                         PyObject *value, bool slot_held) noexcept {
    const Py_ssize_t start_size = PyDict_GET_SIZE(mapping);
    Ref owned_result = Ref::steal(result);
    Ref slot = slot_held ? Ref() : Ref::borrow(mapping);
    Ref walked = Ref::borrow(mapping);
    for (;;) {
        {
            Ref held_key = Ref::borrow(key);
            Ref held_value = Ref::borrow(value);
            if (PyDict_SetItem(result, value, key) < 0) {
                return nullptr;
            }
        }
        if (PyDict_GET_SIZE(mapping) != start_size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
        if (!PyDict_Next(mapping, &position, &key, &value)) {  // borrowed
            break;
        }
    }
    return owned_result.release();
}

// Walks the argument in place into `result` (owned), and returns it or null.
// `SlotHeld`: the caller's binding holds a reference to the argument; without
// one, the caller's array holds it for the whole call, and the walk takes the
// slot's reference when user code may run.
template <bool SlotHeld>
[[gnu::always_inline]] inline PyObject *walk(PyObject *mapping, PyObject *result) noexcept {
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    // Nothing can have changed the argument before the first step, so it needs no guard.
    while (PyDict_Next(mapping, &position, &key, &value)) {  // borrowed
        // Out of the straight path only at a value of another type.
        if (Py_TYPE(value) != &PyUnicode_Type) [[unlikely]] {
            if (Py_TYPE(value) != &PyLong_Type) {
                return walk_guarded(mapping, result, position, key, value, SlotHeld);
            }
        }
        if (PyDict_SetItem(result, value, key) < 0) [[unlikely]] {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

// The walk holds the argument's critical section where the host has one, as
// the host's own walks do; it keeps the quiet walk quiet (host_api.h).
template <bool SlotHeld>
[[gnu::always_inline]] inline PyObject *invert(PyObject *mapping) noexcept {
    PyObject *result = PyDict_New();
    if (result == nullptr) [[unlikely]] {
        return nullptr;
    }
    QUORIN_BEGIN_DICT_WALK(mapping);
    result = walk<SlotHeld>(mapping, result);
    QUORIN_END_DICT_WALK();
    return result;
}

PyObject *invert_map(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    Ref mapping;
    if (bind_mapping(args, nargs, kwnames, mapping) < 0) {
        add_traceback_entry(kInvertMapFunctionName, kBindingLine);
        return nullptr;
    }
    if (!accepted(mapping.get())) {
        type_error(mapping.get());  // reported with the caller's frames only
        return nullptr;
    }
    PyObject *result = invert<true>(mapping.get());
    if (result == nullptr) {
        add_traceback_entry(kInvertMapFunctionName, kBodyLine);
    }
    return result;
}

// invert_map of an argument bound in place (borrowed from the caller's array):
// no user code has run, and the walk takes the references once it may. Out of
// line, so that the entry reaches it by a jump and saves no registers itself.
[[gnu::noinline]] PyObject *invert_bound(PyObject *mapping) noexcept {
    if (!accepted(mapping)) [[unlikely]] {
        type_error(mapping);
        return nullptr;
    }
    PyObject *result = invert<false>(mapping);
    if (result == nullptr) [[unlikely]] {
        add_traceback_entry(kInvertMapFunctionName, kBodyLine);
    }
    return result;
}

}  // namespace

PyMethodDef invert_map_def = {
    kName,
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(invert_map)),
    METH_FASTCALL | METH_KEYWORDS,
    "invert_map(dict mapping: Dict[str, str]) -> Dict[str, str]",
};

// The common calls of invert_map bind here, without the indirection through
// ml_meth; every other call goes through it.
PyObject *fast_call_entry(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    PyCFunctionObject *function = reinterpret_cast<PyCFunctionObject *>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // invert_map(m), and invert_map(mapping=m) with the interned name that a
    // call site passes: both bind without user code.
    if (function->m_ml == &invert_map_def) [[likely]] {
        if (kwnames == nullptr) [[likely]] {
            if (nargs == 1) [[likely]] {
                return invert_bound(args[0]);
            }
        } else if (nargs == 0 && PyTuple_GET_SIZE(kwnames) == 1 && PyTuple_GET_ITEM(kwnames, 0) == parameter_name()) {
            return invert_bound(args[0]);
        }
    }
    auto method = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(function->m_ml->ml_meth));
    return method(function->m_self, args, nargs, kwnames);
}

}  // namespace quorin::fields
