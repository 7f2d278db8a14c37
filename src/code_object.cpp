// The code object of invert_map: what introspection reads, and bytes that
// are valid for the host's own opcode table, since anyone can run them.
#include "code_object.h"

#include "host_api.h"
#include "module_state.h"

#include <opcode.h>

#include <cstddef>
#include <cstdint>

namespace quorin::fields {
namespace {

// Room for the code units that the location table describes.
constexpr Py_ssize_t kCodeBytes = ((static_cast<Py_ssize_t>(kLineTableBytes) + 2) * 2) & ~Py_ssize_t{3};
constexpr Py_ssize_t kCodeUnits = kCodeBytes / 2;
constexpr Py_ssize_t kBodyUnit = 3;  // the first unit of line 73
constexpr uint8_t kUnboundLocal = 1;  // "k", which nothing ever binds
constexpr Py_ssize_t kFirstJumpUnit = kBodyUnit + 1;
constexpr Py_ssize_t kLastJumpUnit = kCodeUnits - 1 - host::kJumpBackwardCacheUnits;

// A backward jump counts from the unit after its inline caches.
constexpr uint8_t jump_back(Py_ssize_t from, Py_ssize_t to) noexcept {
    return static_cast<uint8_t>(from + 1 + host::kJumpBackwardCacheUnits - to);
}

struct Instruction {
    Py_ssize_t unit;
    uint8_t opcode;
    uint8_t arg;
};

// The code never runs as invert_map, but a function built from it does. It
// raises UnboundLocalError at once and never touches the stack (its size is
// 0, which 3.13 raises to 1); every other unit is a NOP (or a jump's cache),
// and each way on leads back to the raise, even for a tracer that binds "k".
constexpr Instruction kCodeInstructions[] = {
    {0, RESUME, 0},
    {kBodyUnit, DELETE_FAST, kUnboundLocal},
    {kFirstJumpUnit, JUMP_BACKWARD, jump_back(kFirstJumpUnit, kBodyUnit)},
    {kLastJumpUnit, JUMP_BACKWARD, jump_back(kLastJumpUnit, kBodyUnit)},
};

}  // namespace

int make_invert_map_code() noexcept {
    Ref varnames = Ref::steal(PyTuple_Pack(3, str(Str::mapping), str(Str::k), str(Str::v)));
    Ref code_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, kCodeBytes));
    if (!varnames || !code_bytes) {
        return -1;
    }
    auto *units = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(code_bytes.get()));
    for (Py_ssize_t unit = 0; unit < kCodeUnits; ++unit) {
        units[2 * unit] = NOP;
        units[2 * unit + 1] = 0;
    }
    for (const Instruction &instruction : kCodeInstructions) {
        units[2 * instruction.unit] = instruction.opcode;
        units[2 * instruction.unit + 1] = instruction.arg;
        const Py_ssize_t caches = instruction.opcode == JUMP_BACKWARD ? host::kJumpBackwardCacheUnits : 0;
        for (Py_ssize_t unit = instruction.unit + 1; unit <= instruction.unit + caches; ++unit) {
            units[2 * unit] = CACHE;
            units[2 * unit + 1] = 0;
        }
    }
    PyObject *empty = g_state.empty_tuple;
    PyCodeObject *code = PyUnstable_Code_NewWithPosOnlyArgs(
        /*argcount=*/1, /*posonlyargcount=*/0, /*kwonlyargcount=*/0, /*nlocals=*/3, /*stacksize=*/0,
        CO_OPTIMIZED | CO_NEWLOCALS, code_bytes.get(), /*consts=*/empty, /*names=*/empty, varnames.get(),
        /*freevars=*/empty, /*cellvars=*/empty, str(Str::file_name), str(Str::invert_map), str(Str::invert_map),
        kLineTableFirstLine, str(Str::line_table), g_state.empty_bytes);
    if (code == nullptr) {
        return -1;  // what an earlier attempt stored stays
    }
    store_state(g_state.code_objects[static_cast<std::size_t>(CodeObject::invert_map)],
                reinterpret_cast<PyObject *>(code));
    return 0;
}

}  // namespace quorin::fields
