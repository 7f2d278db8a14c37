// invert_map(mapping): a new dictionary from each value of an exact dict to its key.
#pragma once

#include "ref.h"

namespace quorin::fields {

// name "invert_map", METH_FASTCALL | METH_KEYWORDS, the function's docstring.
extern PyMethodDef invert_map_def;

// The vectorcall entry of a function object whose method definition takes
// METH_FASTCALL | METH_KEYWORDS: calls it with the object's bound self.
PyObject *fast_call_entry(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept;

}  // namespace quorin::fields
