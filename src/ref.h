// Ownership of strong references as a type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorin::fields {

// Owns one strong reference (or none) and releases it on scope exit.
// steal() adopts a new reference; borrow() takes a new one to a borrowed
// reference; release() hands the reference on to the caller.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    [[nodiscard]] static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    [[nodiscard]] static Ref borrow(PyObject *obj) noexcept { return Ref(Py_XNewRef(obj)); }

    [[nodiscard]] PyObject *get() const noexcept { return obj_; }
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    // Drops the held reference after the new one is in place, as Py_XSETREF does.
    void reset(PyObject *obj = nullptr) noexcept { Py_XSETREF(obj_, obj); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

}  // namespace quorin::fields
