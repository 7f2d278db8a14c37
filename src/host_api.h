// Where the CPython versions that the module builds for (3.12 to 3.15)
// differ: renamed functions, the host's own numbers, and the facts about the
// host that the rest of the code relies on, each checked on every one.
#pragma once

#include "ref.h"

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x03100000
#error "quorin_data.fields builds for CPython 3.12 to 3.15"
#endif

#define QUORIN_HOST_3_13 (PY_VERSION_HEX >= 0x030D0000)
#define QUORIN_HOST_3_14 (PY_VERSION_HEX >= 0x030E0000)
#define QUORIN_HOST_3_15 (PY_VERSION_HEX >= 0x030F0000)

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

// The tp_dictoffset that every host gives a type with a managed dictionary.
inline constexpr Py_ssize_t kManagedDictOffset = -1;

// Whether `object` has the attribute `name`, every error of the lookup
// dropped without a word, as 3.12's PyObject_HasAttr drops it: from 3.13 on,
// PyObject_HasAttr sends the error it swallows to sys.unraisablehook.
inline bool has_attribute_quietly(PyObject *object, PyObject *name) noexcept {
#if QUORIN_HOST_3_13
    const int found = PyObject_HasAttrWithError(object, name);
    if (found < 0) {
        PyErr_Clear();
    }
    return found > 0;
#else
    return PyObject_HasAttr(object, name) != 0;
#endif
}

// Inline cache units that follow an instruction in the code bytes, for the
// instructions that the code object of invert_map uses: 3.13 keeps a
// backward-edge counter after JUMP_BACKWARD, and 3.15 one after RESUME too.
#if QUORIN_HOST_3_15
inline constexpr int kResumeCacheUnits = 1;
#else
inline constexpr int kResumeCacheUnits = 0;
#endif
#if QUORIN_HOST_3_13
inline constexpr int kJumpBackwardCacheUnits = 1;
#else
inline constexpr int kJumpBackwardCacheUnits = 0;
#endif

// From 3.14 on (PEP 649), a function keeps its __annotate__ beside its
// __annotations__, each clearing the other when set; before, functions have
// none, and the exported function keeps one in its attribute dictionary.
// 3.14 also gives a type with a managed dictionary inline values, whose
// dictionary _PyObject_GetDictPtr makes when it is asked for it.
inline constexpr bool kFunctionsHaveAnnotate = QUORIN_HOST_3_14;

// Whether the shared metatype needs a tp_new of its own that refuses: see the
// first of the facts below.
inline constexpr bool kMetatypeNeedsRefusal = !QUORIN_HOST_3_14;

// The TypeError of a function's __annotations__ when its own __annotate__
// gives something else than a dict, in the words of the host's function.
inline void set_non_dict_annotate_error(PyObject *result) noexcept {
#if QUORIN_HOST_3_15
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", result);
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'", Py_TYPE(result)->tp_name);
#endif
}

// Facts of the hosts that the module works around or relies on, each checked
// on 3.12.1, 3.13.0, 3.14.7 and 3.15.0rc1, in the hosts' sources and by
// experiment:
// - 3.12 and 3.13: type_new calls the tp_new of the winning metaclass without
//   a null check, so a metatype that disallows instantiation (which leaves it
//   no tp_new) crashes type(name, (T,), {}) for a subclassable T of it. 3.14
//   and 3.15 check it and refuse with "cannot create '...' instances", the
//   words of the module's own refusal, which those hosts therefore need not
//   give the metatype. On every host PyType_FromMetaclass refuses a
//   metaclass with a tp_new of its own ("Metaclasses with custom tp_new are
//   not supported."), so the refusal is lifted while the function type is
//   made, where it is given.
// - PyUnicode_InternInPlace and PyUnicode_InternFromString hand a string back
//   uninterned, and clear the MemoryError, when the table of interned strings
//   cannot grow: 3.12, 3.14, 3.15. On 3.13.0 a failed growth of that table
//   crashes the host first (its dict.setdefault fault, which the tests show;
//   3.14 and 3.15 count no entry that they failed to store).
// - PyDict_GetItemWithError tells "missing" from "error" by the error
//   indicator, and so do 3.12's and 3.13's PyFrame_New (3.14 and 3.15 look
//   __builtins__ and __name__ up with calls that say which): each misbehaves
//   while an exception is pending, which the module therefore sets aside.
// - PyFrame_New reads globals["__builtins__"] as a borrowed pointer, then looks
//   up globals["__name__"], where a colliding key's __eq__ can rebind (and
//   free) the first, and only then takes its reference (the allocation in
//   between runs no collector, as below): 3.12 and 3.13; 3.14 and 3.15 take
//   the reference before the second lookup, which the module does not rely on.
// - A lookup in a dictionary whose keys are all exact str runs no Python code:
//   the only comparisons are of str with str. Every host.
// - Hashing and comparing exact str and int objects runs no Python code; the
//   cyclic collector runs only at the eval breaker, never inside an
//   allocation (a finalizer that counts a C loop's progress runs inside it on
//   3.11, on none of these; 3.14.7's collector is generational again, as
//   3.13's, since 3.14.5 took out the incremental one of 3.14.0 to 3.14.4,
//   and it too only schedules a collection when an allocation passes the
//   threshold); PyDict_SetItem never lets go of the global lock. All four.
//   The quiet walk of invert_map rests on these, and on the lock: a
//   free-threaded build walks guarded.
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
