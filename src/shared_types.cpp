// Fetching the types that modules of one build share.
#include "shared_types.h"

#include <cstring>

namespace quorin::fields {
namespace {

// A type that another module registered must have this build's layout.
int verify_shared_type(PyObject *found, PyObject *short_name, const PyType_Spec *spec) noexcept {
    if (!PyType_Check(found)) {
        PyErr_Format(PyExc_TypeError, "shared type '%U' is not a type object", short_name);
        return -1;
    }
    if (spec->basicsize != 0 && reinterpret_cast<PyTypeObject *>(found)->tp_basicsize != spec->basicsize) {
        PyErr_Format(PyExc_TypeError,
                     "shared type '%U' has the wrong size: quorin_data.fields must be rebuilt",
                     short_name);
        return -1;
    }
    return 0;
}

}  // namespace

PyTypeObject *fetch_shared_type(PyTypeObject *metaclass, PyObject *bases, PyType_Spec *spec) noexcept {
    const char *dot = std::strrchr(spec->name, '.');
    Ref short_name = Ref::steal(PyUnicode_FromString(dot ? dot + 1 : spec->name));
    if (!short_name) {
        return nullptr;
    }
    Ref registry = Ref::borrow(PyImport_AddModule(kSharedTypeRegistry));  // borrowed from sys.modules
    if (!registry) {
        return nullptr;
    }
    PyObject *types = PyModule_GetDict(registry.get());  // borrowed
    PyObject *found = PyDict_GetItemWithError(types, short_name.get());  // borrowed
    Ref type;
    if (found != nullptr) {
        type = Ref::borrow(found);
    } else {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        Ref made = Ref::steal(PyType_FromMetaclass(metaclass, registry.get(), spec, bases));
        if (!made) {
            // CPython 3.12 fails without an exception when it cannot copy the docstring.
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return nullptr;
        }
        // Another module may have registered one meanwhile; the first one stays.
        type = Ref::borrow(PyDict_SetDefault(types, short_name.get(), made.get()));  // borrowed
        if (!type) {
            return nullptr;
        }
    }
    if (verify_shared_type(type.get(), short_name.get(), spec) < 0) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(type.release());
}

}  // namespace quorin::fields
