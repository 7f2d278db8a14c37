// The exported function type: the module's functions offered as objects that
// behave like functions written in Python, called through vectorcall.
#pragma once

#include "ref.h"

#include <cstdint>

namespace quorin::fields {

// The instance record. It begins with the host's method header: m_self is
// the object itself (not owned), m_module the __module__ value.
struct ExportedFunction {
    PyCMethodObject base;
    PyObject *func_name;        // made on first read of __name__
    PyObject *func_qualname;
    PyObject *func_doc;         // made on first read of __doc__
    PyObject *func_globals;
    PyObject *func_code;
    int32_t flags;              // kind of function; 0: plain module-level function
    PyObject *defaults_tuple;   // null reads as None
    PyObject *defaults_kwdict;  // null reads as None
    PyObject *func_annotations;
    PyObject *func_is_coroutine;  // made on first read of _is_coroutine
    PyObject *func_annotate;      // hosts whose functions keep __annotate__ of their own; else null
};

// Fetches the shared metatype and the exported function type into the
// module state.
int fetch_function_types() noexcept;

// A new invert_map function object with the module namespace as its globals.
PyObject *make_invert_map() noexcept;

}  // namespace quorin::fields
