// The module body of quorin_data.fields: the field vocabulary.
#pragma once

#include "ref.h"

namespace quorin::fields {

// Runs the module body's statements in source order, storing into the module
// namespace. On failure returns -1 with the exception pending and sets
// *failing_line to the source line that the failure reports.
int run_module_body(int *failing_line) noexcept;

// Reads back a module-level name: the namespace first, then builtins.
// Returns a new reference, or null with NameError (or the lookup's error).
PyObject *lookup_global(PyObject *name) noexcept;

}  // namespace quorin::fields
