// The code object of invert_map: what introspection reads, and bytes that
// are valid for the host's own opcode table, since anyone can run them.
#include "code_object.h"

#include "host_api.h"
#include "module_state.h"

#include <opcode.h>

#include <array>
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
static_assert(host::kResumeCacheUnits < kBodyUnit, "line 72 keeps a unit of its own after RESUME's caches");

// The inline cache units that the host puts after an instruction.
constexpr Py_ssize_t cache_units(uint8_t opcode) noexcept {
    return opcode == RESUME ? host::kResumeCacheUnits : opcode == JUMP_BACKWARD ? host::kJumpBackwardCacheUnits : 0;
}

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
// 0, which 3.13 and later raise to 1); every other unit is a NOP (or an
// instruction's cache), and each way on leads back to the raise, even for a
// tracer that binds "k".
constexpr Instruction kCodeInstructions[] = {
    {0, RESUME, 0},
    {kBodyUnit, DELETE_FAST, kUnboundLocal},
    {kFirstJumpUnit, JUMP_BACKWARD, jump_back(kFirstJumpUnit, kBodyUnit)},
    {kLastJumpUnit, JUMP_BACKWARD, jump_back(kLastJumpUnit, kBodyUnit)},
};

using CodeBytes = std::array<uint8_t, static_cast<std::size_t>(kCodeBytes)>;

constexpr CodeBytes code_bytes() noexcept {
    CodeBytes bytes{};
    for (Py_ssize_t unit = 0; unit < kCodeUnits; ++unit) {
        bytes[static_cast<std::size_t>(2 * unit)] = NOP;
    }
    for (const Instruction &instruction : kCodeInstructions) {
        const auto at = static_cast<std::size_t>(2 * instruction.unit);
        bytes[at] = instruction.opcode;
        bytes[at + 1] = instruction.arg;
        for (Py_ssize_t cache = 1; cache <= cache_units(instruction.opcode); ++cache) {
            bytes[at + static_cast<std::size_t>(2 * cache)] = CACHE;
        }
    }
    return bytes;
}

constexpr CodeBytes kCodeBytesOfInvertMap = code_bytes();

}  // namespace

int make_invert_map_code() noexcept {
    Ref varnames = Ref::steal(PyTuple_Pack(3, str(Str::mapping), str(Str::k), str(Str::v)));
    Ref code_bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(kCodeBytesOfInvertMap.data()),
                                                          kCodeBytes));
    if (!varnames || !code_bytes) {
        return -1;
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
