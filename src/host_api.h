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
//   the reference before the second lookup. The module relies on that only on
//   a free-threaded build (3.14t), where another thread may give the namespace
//   a key that is not a str between the module's look at its keys and the frame.
// - A lookup in a dictionary whose keys are all exact str runs no Python code:
//   the only comparisons are of str with str. Every host.
// - Hashing and comparing exact str and int objects runs no Python code; the
//   cyclic collector runs only at the eval breaker, never inside an
//   allocation (a finalizer that counts a C loop's progress runs inside it on
//   3.11, on none of these; 3.14.7's collector is generational again, as
//   3.13's, since 3.14.5 took out the incremental one of 3.14.0 to 3.14.4,
//   and it too only schedules a collection when an allocation passes the
//   threshold); PyDict_SetItem never lets go of the global lock. All four.
//   The quiet walk of invert_map rests on these. A free-threaded build (3.14t)
//   rests it on the argument's critical section instead of the lock, as the
//   facts of such a build below say.

// ---- free-threaded builds --------------------------------------------------
// Without the global lock (Py_GIL_DISABLED, 3.14t) the module declares that it
// runs without it (the Py_mod_gil slot; a build with the lock keeps its two
// slots), guards each process-wide record with a mutex of its own, and takes
// an object's critical section where the host's own code takes it. Facts of
// 3.14.7t that this rests on, checked in its sources and by experiment:
// - Every change that the host makes to a dict, and every read that takes a
//   reference out of one, holds the dict's critical section (dictobject.c);
//   a critical section is given up only while its thread blocks: on a lock
//   held by another thread, on I/O, or at a stop of the world, which waits
//   for the thread to reach the eval breaker.
// - Hashing and comparing exact str and int objects takes no lock and runs
//   no Python code; so does growing a dict that no other thread can see
//   (the new result), whose own critical section is then never contended;
//   the collector only schedules itself from an allocation (gc_free_threading.c)
//   and runs at the eval breaker. So a walk that holds the argument's critical
//   section while every value is an exact str or int cannot be suspended,
//   and no other thread changes the argument meanwhile: the quiet walk holds.
// - type_new checks a missing tp_new (see the facts above), so nothing is
//   lifted while the function type is made; 3.13t, whose type_new does not,
//   is not a host of the module.
#if defined(Py_GIL_DISABLED)
#if !QUORIN_HOST_3_14
#error "quorin_data.fields builds for free-threaded CPython from 3.14 on"
#endif
inline constexpr bool kFreeThreaded = true;
#define QUORIN_FREE_THREADING_SLOTS {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
inline constexpr bool kFreeThreaded = false;
#define QUORIN_FREE_THREADING_SLOTS
#endif

// Lets every thread's calls load `object` (the function object) without each
// writing its reference count, which would make the threads take turns at it:
// a free-threaded host then frees it by its collector alone, as it does its
// own functions. Nothing on a host with the GIL.
inline void defer_reference_counts(PyObject *object) noexcept {
#if defined(Py_GIL_DISABLED)
    PyUnstable_Object_EnableDeferredRefcount(object);
#else
    static_cast<void>(object);
#endif
}

// A mutex for a process-wide record: a PyMutex without the global lock, and
// nothing with it, where the lock guards the record. Never held while Python
// code can run, so that a thread that runs it can take the mutex again.
class Mutex {
public:
    void lock() noexcept {
#if defined(Py_GIL_DISABLED)
        PyMutex_Lock(&mutex_);
#endif
    }
    void unlock() noexcept {
#if defined(Py_GIL_DISABLED)
        PyMutex_Unlock(&mutex_);
#endif
    }

private:
#if defined(Py_GIL_DISABLED)
    PyMutex mutex_ = {};
#endif
};

// Holds a Mutex for a scope.
class Locked {
public:
    explicit Locked(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    ~Locked() { mutex_.unlock(); }

private:
    Mutex &mutex_;
};

// A walk over a dictionary that other code may change, each written as a
// statement: a free-threaded host needs the dictionary's critical section
// around it, as its own iteration takes it; with the GIL the walk needs
// nothing. Python code may run inside, as it may in the host's own walks,
// and suspends the section while it blocks.
#if defined(Py_GIL_DISABLED)
#define QUORIN_BEGIN_DICT_WALK(dict) Py_BEGIN_CRITICAL_SECTION(dict)
#define QUORIN_END_DICT_WALK() Py_END_CRITICAL_SECTION()
#else
#define QUORIN_BEGIN_DICT_WALK(dict) { static_cast<void>(dict)
#define QUORIN_END_DICT_WALK() }
#endif

// The same for the fields of one object: a free-threaded host takes the
// object's critical section, as its own objects' getters and setters do.
#define QUORIN_BEGIN_OBJECT_FIELDS(object) QUORIN_BEGIN_DICT_WALK(object)
#define QUORIN_END_OBJECT_FIELDS() QUORIN_END_DICT_WALK()

// A strong reference to dict[key], or none; -1 with an exception on error.
// The host's borrowed lookup would let another thread free the value before
// it is taken, where no lock keeps it.
inline int dict_get_ref(PyObject *dict, PyObject *key, Ref &found) noexcept {
#if QUORIN_HOST_3_13
    PyObject *value = nullptr;
    const int result = PyDict_GetItemRef(dict, key, &value);
    found = Ref::steal(value);
    return result;
#else
    found = Ref::borrow(PyDict_GetItemWithError(dict, key));  // borrowed, taken at once under the lock
    return found ? 1 : (PyErr_Occurred() ? -1 : 0);
#endif
}

// dict.setdefault(key, value), as a strong reference to what the dict then holds.
inline Ref dict_set_default_ref(PyObject *dict, PyObject *key, PyObject *value) noexcept {
#if QUORIN_HOST_3_13
    PyObject *stored = nullptr;
    if (PyDict_SetDefaultRef(dict, key, value, &stored) < 0) {
        return Ref();
    }
    return Ref::steal(stored);
#else
    return Ref::borrow(PyDict_SetDefault(dict, key, value));  // borrowed, taken at once under the lock
#endif
}

// sys.modules[name], made an empty module if absent, as a strong reference.
inline Ref add_module_ref(const char *name) noexcept {
#if QUORIN_HOST_3_13
    return Ref::steal(PyImport_AddModuleRef(name));
#else
    return Ref::borrow(PyImport_AddModule(name));  // borrowed from sys.modules, taken at once under the lock
#endif
}

}  // namespace quorin::fields::host
