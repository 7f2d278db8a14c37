// Where the C APIs of the CPython versions that the module builds for differ:
// renamed functions and the host facts that the rest of the code relies on.
#pragma once

#include "ref.h"

namespace quorin::fields::host {

// The instance dictionary of a type with Py_TPFLAGS_MANAGED_DICT; the public
// names arrived in 3.13.
inline int visit_managed_dict(PyObject *self, visitproc visit, void *arg) noexcept {
    return _PyObject_VisitManagedDict(self, visit, arg);
}

inline void clear_managed_dict(PyObject *self) noexcept {
    _PyObject_ClearManagedDict(self);
}

// The tp_dictoffset that the host gives a type with a managed dictionary.
inline constexpr Py_ssize_t kManagedDictOffset = -1;

}  // namespace quorin::fields::host
