// Fetching the types that modules of one build share.
#include "shared_types.h"

#include "host_api.h"

#include <cstring>

namespace quorin::fields {
namespace {

// Whether `type` has the offset that the spec declares through one of its
// read-only members, if it declares one.
bool has_declared_offset(const PyType_Spec *spec, const char *member, Py_ssize_t offset) noexcept {
    for (const PyType_Slot *slot = spec->slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_tp_members) {
            continue;
        }
        for (auto *def = static_cast<const PyMemberDef *>(slot->pfunc); def->name != nullptr; ++def) {
            if (std::strcmp(def->name, member) == 0) {
                return def->offset == offset;
            }
        }
    }
    return true;
}

// A metatype that refuses has a tp_new of its own. Without the global lock a
// type has none, as the module makes it: one with a tp_new would have it
// lifted while the function type is made, where another thread could see it.
bool has_expected_new(const PyTypeObject *type, const SharedTypeRequest &request) noexcept {
    if (request.refusal != nullptr) {
        return type->tp_new != nullptr;
    }
    return !host::kFreeThreaded || type->tp_new == nullptr;
}

// What PyType_FromMetaclass makes of `spec` with this metaclass and base, in
// every field that the module relies on. A class made in Python never has it:
// it cannot be immutable or refuse instances, nor be an instance of a
// metatype that refuses them; a static type is no heap type.
bool is_made_from(const PyTypeObject *type, const SharedTypeRequest &request) noexcept {
    const PyType_Spec *spec = request.spec;
    const unsigned long flags = spec->flags | Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_READY;
    return Py_IS_TYPE(type, request.metaclass) && type->tp_base == request.base &&
           (type->tp_flags & flags) == flags &&
           type->tp_basicsize == (spec->basicsize != 0 ? spec->basicsize : request.base->tp_basicsize) &&
           type->tp_itemsize == (spec->itemsize != 0 ? spec->itemsize : request.base->tp_itemsize) &&
           ((spec->flags & Py_TPFLAGS_MANAGED_DICT) == 0 || type->tp_dictoffset == host::kManagedDictOffset) &&
           has_declared_offset(spec, "__weaklistoffset__", type->tp_weaklistoffset) &&
           has_declared_offset(spec, "__vectorcalloffset__", type->tp_vectorcall_offset) && has_expected_new(type, request);
}

// A type that another module registered must be of this build's kind.
int verify_shared_type(PyObject *found, PyObject *short_name, const SharedTypeRequest &request) noexcept {
    if (!PyType_Check(found)) {
        PyErr_Format(PyExc_TypeError, "shared type '%U' is not a type object", short_name);
        return -1;
    }
    if (!is_made_from(reinterpret_cast<PyTypeObject *>(found), request)) {
        PyErr_Format(PyExc_TypeError,
                     "shared type '%U' has the wrong size: quorin_data.fields must be rebuilt",
                     short_name);
        return -1;
    }
    return 0;
}

// Makes the type, its refusal in place before any Python code can see it.
// PyType_FromMetaclass refuses a metaclass with a tp_new of its own, which the
// shared metatype has where it needs a refusal (host_api.h), so that one is
// lifted for this one call alone: the host
// makes the type from the spec without running Python code (the collector
// waits for the eval breaker), so nobody can derive a class meanwhile.
Ref make_shared_type(PyObject *registry, const SharedTypeRequest &request) noexcept {
    Ref bases;
    if (request.base != &PyBaseObject_Type) {
        bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(request.base)));
        if (!bases) {
            return Ref();
        }
    }
    PyTypeObject *metaclass = request.metaclass;
    const newfunc own_new = metaclass->tp_new;
    const bool lifted = own_new != nullptr && own_new != PyType_Type.tp_new;
    if (lifted) {
        metaclass->tp_new = nullptr;
    }
    PyObject *made = PyType_FromMetaclass(metaclass, registry, request.spec, bases.get());
    if (lifted) {
        metaclass->tp_new = own_new;
    }
    if (made == nullptr) {
        // CPython 3.12 fails without an exception when it cannot copy the docstring.
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return Ref();
    }
    if (request.refusal != nullptr) {
        // The host leaves a type that disallows instantiation without a tp_new.
        reinterpret_cast<PyTypeObject *>(made)->tp_new = request.refusal;
    }
    return Ref::steal(made);
}

}  // namespace

PyTypeObject *fetch_shared_type(const SharedTypeRequest &request) noexcept {
    const char *dot = std::strrchr(request.spec->name, '.');
    Ref short_name = Ref::steal(PyUnicode_FromString(dot ? dot + 1 : request.spec->name));
    if (!short_name) {
        return nullptr;
    }
    Ref registry = host::add_module_ref(kSharedTypeRegistry);
    if (!registry) {
        return nullptr;
    }
    // Lookups and stores below may call a foreign key's __eq__, which can do anything.
    Ref types = Ref::borrow(PyModule_GetDict(registry.get()));  // borrowed from the registry
    Ref type;
    const int found = host::dict_get_ref(types.get(), short_name.get(), type);
    if (found < 0) {
        return nullptr;
    }
    if (found == 0) {
        Ref made = make_shared_type(registry.get(), request);
        if (!made) {
            return nullptr;
        }
        // Another module may have registered one meanwhile; the first one stays.
        type = host::dict_set_default_ref(types.get(), short_name.get(), made.get());
        if (!type) {
            return nullptr;
        }
        if (type.get() == made.get()) {
            return reinterpret_cast<PyTypeObject *>(type.release());
        }
    }
    if (verify_shared_type(type.get(), short_name.get(), request) < 0) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(type.release());
}

}  // namespace quorin::fields
