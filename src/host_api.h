// Where the CPython versions that the module builds for (3.12 and 3.13)
// differ: renamed functions, the host's own numbers, and the facts about the
// host that the rest of the code relies on, each checked on both.
#pragma once

#include "ref.h"

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x03100000
#error "quorin_data.fields builds for CPython 3.12 to 3.15"
#endif

#define QUORIN_HOST_3_13 (PY_VERSION_HEX >= 0x030D0000)

namespace quorin::fields::host {

// The instance dictionary of a type with Py_TPFLAGS_MANAGED_DICT: private
// names in 3.12, public ones from 3.13 on.
inline int visit_managed_dict(PyObject *self, visitproc visit, void *arg) noexcept {
#if QUORIN_HOST_3_13
    return PyObject_VisitManagedDict(self, visit, arg);
#else
    return _PyObject_VisitManagedDict(self, visit, arg);
#endif
}

inline void clear_managed_dict(PyObject *self) noexcept {
#if QUORIN_HOST_3_13
    PyObject_ClearManagedDict(self);
#else
    _PyObject_ClearManagedDict(self);
#endif
}

// The tp_dictoffset that both hosts give a type with a managed dictionary.
inline constexpr Py_ssize_t kManagedDictOffset = -1;

// Inline cache units that follow a JUMP_BACKWARD in the code bytes: none in
// 3.12; 3.13 keeps its backward-edge counter there.
#if QUORIN_HOST_3_13
inline constexpr int kJumpBackwardCacheUnits = 1;
#else
inline constexpr int kJumpBackwardCacheUnits = 0;
#endif

// Facts of the hosts that the module works around or relies on, each checked
// on 3.12.1 and 3.13.0:
// - type_new calls the tp_new of the winning metaclass without a null check,
//   so a metatype that disallows instantiation (which leaves it no tp_new)
//   crashes type(name, (T,), {}) for a subclassable T of it; and
//   PyType_FromMetaclass refuses a metaclass with a tp_new of its own
//   ("Metaclasses with custom tp_new are not supported."). Both hosts.
// - PyUnicode_InternInPlace and PyUnicode_InternFromString hand a string back
//   uninterned, and clear the MemoryError, when the table of interned strings
//   cannot grow: 3.12. On 3.13.0 a failed growth of that table crashes the
//   host first (its dict.setdefault fault, which the tests show); the check of
//   the result stays for the hosts after it.
// - PyFrame_New and PyDict_GetItemWithError tell "missing" from "error" by the
//   error indicator, so they misbehave while an exception is pending. Both.
// - PyFrame_New reads globals["__builtins__"] as a borrowed pointer, then looks
//   up globals["__name__"], where a colliding key's __eq__ can rebind (and
//   free) the first, and only then takes its reference (the allocation in
//   between runs no collector, as below). Both; 3.14 takes the reference
//   before the second lookup, which the module does not rely on.
// - A lookup in a dictionary whose keys are all exact str runs no Python code:
//   the only comparisons are of str with str. Every host.
// - Hashing and comparing exact str and int objects runs no Python code; the
//   cyclic collector runs only at the eval breaker, never inside an
//   allocation (a finalizer that counts a C loop's progress runs inside it on
//   3.11, on neither of these); PyDict_SetItem never lets go of the global
//   lock. Both. The quiet walk of invert_map rests on these, and on the lock:
//   a free-threaded build walks guarded.
#if defined(Py_GIL_DISABLED)
#define QUORIN_QUIET_WALK 0
#else
#define QUORIN_QUIET_WALK 1
#endif

// A walk over a dictionary that other code may change, each written as a
// statement: a free-threaded host needs the dictionary's critical section
// around it, as its own iteration takes it; with the GIL the walk needs
// nothing. No Python code runs inside.
#if defined(Py_GIL_DISABLED)
#define QUORIN_BEGIN_DICT_WALK(dict) Py_BEGIN_CRITICAL_SECTION(dict)
#define QUORIN_END_DICT_WALK() Py_END_CRITICAL_SECTION()
#else
#define QUORIN_BEGIN_DICT_WALK(dict) {
#define QUORIN_END_DICT_WALK() }
#endif

}  // namespace quorin::fields::host
