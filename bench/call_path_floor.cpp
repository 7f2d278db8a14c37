// The call-path floor: the inversion body as the vectorcall slot of an
// instance of a heap type of its own. The interpreter specialises CALL only
// for its own callable types, so no other function type gets a shorter path.
#include "floor_body.h"
#include "host_api.h"

#include <cstddef>

namespace {

struct Floor {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

PyObject *floor_vectorcall(PyObject *, PyObject *const *args, size_t, PyObject *) noexcept {
    return floor_invert(args[0]);
}

PyMemberDef floor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Floor, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},  // sentinel
};

PyType_Slot floor_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_members, floor_members},
    {0, nullptr},  // sentinel
};

PyType_Spec floor_spec = {
    .name = "call_path_floor.Floor",
    .basicsize = static_cast<int>(sizeof(Floor)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = floor_slots,
};

int call_path_floor_exec(PyObject *module) noexcept {
    PyObject *type = PyType_FromModuleAndSpec(module, &floor_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    Floor *floor = PyObject_New(Floor, reinterpret_cast<PyTypeObject *>(type));
    Py_DECREF(type);  // the instance holds its type
    if (floor == nullptr) {
        return -1;
    }
    floor->vectorcall = floor_vectorcall;
    const int added = PyModule_AddObjectRef(module, "invert", reinterpret_cast<PyObject *>(floor));
    Py_DECREF(floor);
    return added;
}

PyModuleDef_Slot call_path_floor_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(call_path_floor_exec)},
    QUORIN_FREE_THREADING_SLOTS
    {0, nullptr},  // sentinel
};

PyModuleDef call_path_floor_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "call_path_floor",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = call_path_floor_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_call_path_floor() {
    return PyModuleDef_Init(&call_path_floor_module);
}
