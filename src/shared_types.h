// The shared-type registry: a private module in sys.modules through which
// modules of one build share their types.
#pragma once

#include "ref.h"

// Names the layout of the shared types; change it whenever a record changes.
// The hyphen keeps it from ever being the name of an importable module.
#define QUORIN_SHARED_TYPE_REGISTRY "_quorin_data_shared_types-layout2"

namespace quorin::fields {

inline constexpr char kSharedTypeRegistry[] = QUORIN_SHARED_TYPE_REGISTRY;

// A shared type as this build makes it.
struct SharedTypeRequest {
    PyType_Spec *spec;
    PyTypeObject *metaclass;  // the type's own type (&PyType_Type for a metatype)
    PyTypeObject *base;       // its one base
    newfunc refusal;          // a metatype's tp_new, which refuses instances; null for other types,
                              // and for a metatype where the host refuses by itself
};

// Returns a new reference to the registry's type of the spec's short name
// (the part of its name after the last "."), creating and registering it
// when the registry has none. A type found there is used only if it is what
// this build would make. Null with an exception on failure.
PyTypeObject *fetch_shared_type(const SharedTypeRequest &request) noexcept;

}  // namespace quorin::fields
