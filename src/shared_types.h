// The shared-type registry: a private module in sys.modules through which
// modules of one build share their types.
#pragma once

#include "ref.h"

// Names the layout of the shared types; change it whenever a record changes.
// The hyphen keeps it from ever being the name of an importable module.
#define QUORIN_SHARED_TYPE_REGISTRY "_quorin_data_shared_types-layout1"

namespace quorin::fields {

inline constexpr char kSharedTypeRegistry[] = QUORIN_SHARED_TYPE_REGISTRY;

// Returns a new reference to the registry's type of the spec's short name
// (the part of its name after the last "."), creating and registering it
// when the registry has none. Null with an exception on failure.
PyTypeObject *fetch_shared_type(PyTypeObject *metaclass, PyObject *bases, PyType_Spec *spec) noexcept;

}  // namespace quorin::fields
