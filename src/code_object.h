// The code object of invert_map.
#pragma once

#include "ref.h"

namespace quorin::fields {

// Makes the code object of invert_map into the module state. It exists for
// introspection only and never runs as invert_map.
int make_invert_map_code() noexcept;

}  // namespace quorin::fields
