// Process-wide state of quorin_data.fields and the services of the module
// frame that the rest of the module uses.
#pragma once

#include "constants_data.h"
#include "host_api.h"
#include "ref.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorin::fields {

// Function names of traceback entries.
inline constexpr char kInitFunctionName[] = "init quorin_data.fields";
inline constexpr char kInvertMapFunctionName[] = "quorin_data.fields.invert_map";

// Line reported for failures of the import sequence outside the module body.
inline constexpr int kImportStepLine = 1;

struct TracebackCacheEntry {
    PyCodeObject *code;  // owned
    int32_t line;
};

// Code objects of traceback entries, sorted by line, at most one per line.
struct TracebackCache {
    int32_t count;
    int32_t capacity;
    TracebackCacheEntry *entries;  // from PyMem_Malloc
};

enum class CodeObject : unsigned char { invert_map, count_ };

// Objects made at import and kept for the life of the process. Every field
// is a strong reference.
struct ModuleState {
    PyObject *module_dict;
    PyObject *builtins;
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *empty_unicode;
    PyObject *code_objects[static_cast<std::size_t>(CodeObject::count_)];
    PyObject *constants[kConstantCount];
    PyTypeObject *shared_metatype;
    PyTypeObject *function_type;
    TracebackCache traceback_cache;
};

extern ModuleState g_state;
// Guards the fields of the module state that an import replaces, for the
// threads that read them meanwhile (a call of a function that a failed
// import left behind while a retry runs); the string constants, read on every
// call, are not replaced by equal ones on a free-threaded host instead.
extern host::Mutex g_state_mutex;

// Borrowed: the table owns its entries for the life of the process.
inline PyObject *str(Str position) noexcept {
    return g_state.constants[static_cast<std::size_t>(position)];
}

inline PyObject *code_object(CodeObject which) noexcept {
    return g_state.code_objects[static_cast<std::size_t>(which)];
}

// Replaces a field of the module state; a retried import overwrites what a
// failed one left. The old value is released after the mutex, since its
// release may run Python code.
template <typename T>
void store_state(T *&field, T *value) noexcept {
    T *old = nullptr;
    {
        host::Locked hold(g_state_mutex);
        old = std::exchange(field, value);
    }
    Py_XDECREF(old);
}

// A new reference to a field of the module state that an import may replace.
inline Ref state_ref(PyObject *&field) noexcept {
    host::Locked hold(g_state_mutex);
    return Ref::borrow(field);
}

// Interns `text` (a new reference, or null after a failure) and returns the
// interned string, or null with MemoryError: CPython 3.12 hands a string back
// uninterned, and clears its MemoryError, when its table of interned strings
// cannot grow.
inline PyObject *interned(PyObject *text) noexcept {
    if (text == nullptr) {
        return nullptr;
    }
    PyUnicode_InternInPlace(&text);
    if (!PyUnicode_CHECK_INTERNED(text)) {
        Py_DECREF(text);
        return PyErr_NoMemory();
    }
    return text;
}

// Adds `note` to the notes of `exception` through its add_note method and
// drops the result; an error of that call stays pending for the caller.
inline void add_note(PyObject *exception, PyObject *note) noexcept {
    PyObject *args[] = {exception, note};
    // Held: the method's lookup may run a class's key's __eq__, and a nested import remake the table.
    Ref name = Ref::borrow(str(Str::add_note));
    Py_XDECREF(PyObject_VectorcallMethod(name.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Returns `raised` (owned), an exception raised while `set_aside` (owned) was
// set aside, with `set_aside` as its __context__, as an exception raised while
// another is handled gets it. A link back to `raised` in the old chain is cut,
// so that no cycle is made; the very exception set aside is returned as it is.
PyObject *chained(PyObject *raised, PyObject *set_aside) noexcept;

// Adds one entry (file "quorin_data/fields.py", the function name, the line)
// to the traceback of the pending exception. Called only while one is pending.
void add_traceback_entry(const char *function_name, int32_t line) noexcept;

}  // namespace quorin::fields
