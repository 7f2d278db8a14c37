// The body that both floors run: a new dict, filled by one store per entry of
// the argument, and nothing else. No binding, check, guard or held reference:
// these modules only measure, on arguments that the benchmark makes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

inline PyObject *floor_invert(PyObject *mapping) noexcept {
    PyObject *result = PyDict_New();
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(mapping, &position, &key, &value)) {
        PyDict_SetItem(result, value, key);
    }
    return result;
}
