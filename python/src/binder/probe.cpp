/*
 * Binds one Python call's arguments to ten slots, runs each given slot through its own converter
 * and returns the results as a tuple. A slot's number is also its index in kParams and in the
 * tuple, so the names, the conversions and the docstring's signature must keep one order.
 */
#include "binder/probe.h"

#include <array>

#include "binder/binder.h"
#include "binder/convert.h"

namespace nb = nanobind;

namespace quotarch::python {
namespace {

constexpr std::array<std::string_view, 10> kParams{"symbol", "date", "time", "i32", "u16",
                                                    "u32",    "i64",  "u64",  "f64", "flag"};
constexpr MethodDescriptor kCoerce{"_coerce", "", kParams, 0};

PyObject* to_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* to_py(std::int64_t v) {
  return PyLong_FromLongLong(v);
}
PyObject* to_py(std::uint64_t v) {
  return PyLong_FromUnsignedLongLong(v);
}
PyObject* to_py(double v) {
  return PyFloat_FromDouble(v);
}
PyObject* to_py(bool v) {
  return PyBool_FromLong(v);
}

// Converts slot i with C into item i of `out`; an omitted argument stays None.
template <class C, class As = typename C::value_type>
bool convert_into(PyObject* const* slots, std::size_t i, PyObject* out) {
  PyObject* item;
  if (slots[i] == nullptr) {
    item = Py_NewRef(Py_None);
  } else {
    auto v = arg<C>(kCoerce, i, slots[i]);
    if (!v) return false;
    // The cast picks the to_py overload: a 32-bit or 16-bit integer passed as it is would be
    // ambiguous, so those widen to int64_t, which holds even 4294967295 from u32.
    item = to_py(static_cast<As>(*v));
    if (!item) return false;
  }
  // Steals `item` and checks no bounds; each index is filled once, in a fresh tuple.
  PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  return true;
}

PyObject* coerce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kParams.size()];
    if (!bind(kCoerce, args, static_cast<std::size_t>(nargs), kwnames, slots)) return nullptr;
    nb::object out = nb::steal(PyTuple_New(kParams.size()));
    if (!out) return nullptr;
    PyObject* t = out.ptr();
    // Stops at the first failure: with u16=70000 and flag="x", the OverflowError for u16 is raised
    // and flag is never converted.
    const bool ok = convert_into<PyStringArg>(slots, 0, t) && convert_into<PyDateArg>(slots, 1, t) &&
                    convert_into<PyTimeArg>(slots, 2, t) &&
                    convert_into<I32, std::int64_t>(slots, 3, t) &&
                    convert_into<U16, std::int64_t>(slots, 4, t) &&
                    convert_into<U32, std::int64_t>(slots, 5, t) &&
                    convert_into<I64>(slots, 6, t) && convert_into<U64>(slots, 7, t) &&
                    convert_into<F64>(slots, 8, t) && convert_into<Bool>(slots, 9, t);
    // On failure `out` still owns the partly filled tuple and frees it.
    return ok ? out.release().ptr() : nullptr;
  });
}

// The function object keeps a pointer to this definition, so it needs static storage.
PyMethodDef kCoerceDef = {
    "_coerce", as_method(&coerce),
    METH_FASTCALL | METH_KEYWORDS,
    "_coerce(symbol=None, date=None, time=None, i32=None, u16=None, u32=None, i64=None, "
    "u64=None, f64=None, flag=None)\n--\n\n"
    "Converts each given argument as a parameter of its kind would be (test support) and "
    "returns the ten results, None for those not given."};

}  // namespace

void register_coerce_probe(nb::module_& m) {
  nb::object fn = nb::steal(PyCFunction_NewEx(&kCoerceDef, m.ptr(), nb::str("quotarch").ptr()));
  if (!fn) throw nb::python_error();
  m.attr("_coerce") = fn;
}

}  // namespace quotarch::python
