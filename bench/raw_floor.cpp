// The raw floor: the inversion body as a builtin METH_FASTCALL function,
// the best that any callable gets from the interpreter.
#include "floor_body.h"
#include "host_api.h"

namespace {

PyObject *invert(PyObject *, PyObject *const *args, Py_ssize_t) noexcept {
    return floor_invert(args[0]);
}

PyMethodDef raw_floor_methods[] = {
    {"invert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(invert)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyModuleDef_Slot raw_floor_slots[] = {
    QUORIN_FREE_THREADING_SLOTS
    {0, nullptr},  // sentinel
};

PyModuleDef raw_floor_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "raw_floor",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = raw_floor_methods,
    .m_slots = raw_floor_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_raw_floor() {
    return PyModuleDef_Init(&raw_floor_module);
}
