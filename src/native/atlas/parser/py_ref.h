// The owning Python reference shared by the two layers that call the
// interpreter: the parser and the bindings (nothing else may include this
// header, as nothing else may include Python.h).
//
// A PyRef owns exactly one strong reference and drops it when it dies; it
// moves but never copies, so every new reference is spelled out
// (`PyRef::borrow`). Borrowed references stay plain `PyObject*`: a function
// taking `PyObject*` neither keeps nor drops it, a function returning
// `PyObject*` hands back a borrowed pointer (or, at the CPython boundary,
// the released result of a PyRef).
//
// Raw reference counting (Py_INCREF, Py_DECREF and their X forms) appears only
// in here, apart from the CPython protocols that demand it by hand (a heap
// type's tp_dealloc drops the instance's reference to its type). Everything
// here needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace norvo::atlas::parser {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr stays empty), e.g. the result of a C
  // API call that returns one.
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // A new reference to a borrowed pointer (nullptr stays empty).
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  ~PyRef() { Py_XDECREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    // Swap first: dropping the old object may run Python code that reaches
    // this PyRef again.
    PyRef old(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (a stealing C API call, or the result
  // of a function CPython calls).
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A new reference to None.
inline PyRef py_none() { return PyRef::borrow(Py_None); }

}  // namespace norvo::atlas::parser
