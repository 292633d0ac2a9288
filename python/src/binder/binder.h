#pragma once

// Argument binding for every constructor, method and function of the module: a constant
// descriptor names the parameters; `bind` places the call's arguments into one slot per
// parameter (positional ones first, then the keyword-only ones), with the binding errors in
// the module's own words, and `arg` converts one slot, naming the parameter in a TypeError.

#include <Python.h>
#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quotarch::python {

struct MethodDescriptor {
  std::string_view name;        // "from_file", "__new__", "all_greeks"
  std::string_view class_name;  // "Credentials"; empty for a module function
  std::span<const std::string_view> positional;
  std::size_t required;  // the first `required` positional parameters must be given
  std::span<const std::string_view> keyword_only = {};

  std::size_t size() const noexcept { return positional.size() + keyword_only.size(); }
  std::string_view param(std::size_t i) const noexcept {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
  }
  // "Credentials.__new__()", "all_greeks()".
  std::string full_name() const;
};

// Binds a vectorcall (`nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET). `out` has one slot
// per parameter; each receives a borrowed reference, or nullptr when the parameter was not
// given. False with a TypeError set when the call does not fit the descriptor.
bool bind(const MethodDescriptor& d, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
          PyObject** out);
// The same for a call given as a tuple and a dict (tp_new, tp_init).
bool bind(const MethodDescriptor& d, PyObject* args, PyObject* kwargs, PyObject** out);

// After a failed conversion of the parameter `name`: an exception that is exactly TypeError
// becomes TypeError "argument '{name}': {text}" with the original's cause; any other exception
// is left as it is.
void name_type_error(std::string_view name);
// The same, and an OverflowError (an int out of the parameter's range) is renamed alike, as
// OverflowError "argument '{name}': {text}".
void name_conversion_error(std::string_view name);

// Converts `obj` with converter C (binder/convert.h) as parameter `name`; nullopt with the
// exception set on failure.
template <class C>
std::optional<typename C::value_type> arg(std::string_view name, PyObject* obj) {
  auto v = C::convert(obj);
  if (!v) name_type_error(name);
  return v;
}

// As arg, for the setters and helpers whose range errors name the argument too.
template <class C>
std::optional<typename C::value_type> arg_in_range(std::string_view name, PyObject* obj) {
  auto v = C::convert(obj);
  if (!v) name_conversion_error(name);
  return v;
}
template <class C>
std::optional<typename C::value_type> arg_in_range(const MethodDescriptor& d, std::size_t i,
                                                   PyObject* obj) {
  return arg_in_range<C>(d.param(i), obj);
}

// The same for slot `i` of a descriptor.
template <class C>
std::optional<typename C::value_type> arg(const MethodDescriptor& d, std::size_t i,
                                          PyObject* obj) {
  return arg<C>(d.param(i), obj);
}

// A fast-call body (self, args, nargs, kwnames) as the PyCFunction a PyMethodDef stores; use it
// with METH_FASTCALL | METH_KEYWORDS.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_method(FastCall f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Sets the exception for a C++ exception that escaped a method body: a Python error is
// restored, no memory becomes MemoryError, anything else the panic exception. Call inside a
// catch block.
void set_error_from_current_exception() noexcept;

// Runs `body` (returning a new reference or nullptr with an exception set), turning escaped
// C++ exceptions into Python ones: no C++ exception crosses into the interpreter. The unwinding
// of a thread that the exiting interpreter ends is let through.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    if constexpr (std::is_pointer_v<decltype(body())>) {
      return nullptr;
    } else {
      return -1;
    }
  }
}

}  // namespace quotarch::python
