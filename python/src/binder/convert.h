#pragma once

// The converters of the binder: each has `value_type` and
// `static std::optional<value_type> convert(PyObject*)`, which leaves an exception set when
// it returns nullopt. `arg<C>` (binder/binder.h) puts the parameter's name in front of a
// TypeError.

#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "module/catalogue.h"

namespace quotarch::python {

// TypeError "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'" for None.
void not_an_instance(PyObject* obj, std::string_view expected);

// The UTF-8 text of a str (or a subclass), borrowed from the object; nullopt with
// not_an_instance(obj, "str") for anything else, or the interpreter's error when the text
// cannot be encoded.
std::optional<std::string_view> str_view(PyObject* obj);

namespace detail {
// The interpreter's conversion of an int to 64 bits (an object with __index__ counts).
std::optional<std::int64_t> to_i64(PyObject* obj);
std::optional<std::uint64_t> to_u64(PyObject* obj);
// OverflowError "out of range integral type conversion attempted".
void out_of_range();
}  // namespace detail

// A signed or unsigned integer of the parameter's width. Ints beyond 64 bits (or negative
// ones for u64) raise the interpreter's OverflowError; within 64 bits but outside the width,
// OverflowError "out of range integral type conversion attempted".
template <class T>
struct Int {
  using value_type = T;
  static std::optional<T> convert(PyObject* obj) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return detail::to_u64(obj);
    } else {
      auto v = detail::to_i64(obj);
      if (!v) return std::nullopt;
      if (*v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (std::numeric_limits<T>::max() < std::numeric_limits<std::int64_t>::max() &&
           *v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))) {
        detail::out_of_range();
        return std::nullopt;
      }
      return static_cast<T>(*v);
    }
  }
};
using I32 = Int<std::int32_t>;
using U16 = Int<std::uint16_t>;
using U32 = Int<std::uint32_t>;
using I64 = Int<std::int64_t>;
using U64 = Int<std::uint64_t>;

// Anything `float()` takes.
struct F64 {
  using value_type = double;
  static std::optional<double> convert(PyObject* obj);
};

// True, False, or a numpy boolean (known by its type's name; numpy is never imported).
struct Bool {
  using value_type = bool;
  static std::optional<bool> convert(PyObject* obj);
};

// A str, its text borrowed from the object (valid while the argument is).
struct Str {
  using value_type = std::string_view;
  static std::optional<std::string_view> convert(PyObject* obj) { return str_view(obj); }
};

// A str naming a file, its text borrowed as Str's. A text holding a NUL raises ValueError
// "embedded null byte", as open() does: the system would cut the name there and act on another
// file.
struct PathStr {
  using value_type = std::string_view;
  static std::optional<std::string_view> convert(PyObject* obj);
};

// A text parameter: a str, or any object whose `value` is a str (a string-enum member).
struct PyStringArg {
  using value_type = std::string;
  static std::optional<std::string> convert(PyObject* obj);
};

// A date: a str unchanged, or the str that the object's strftime("%Y%m%d") returns.
struct PyDateArg {
  using value_type = std::string;
  static std::optional<std::string> convert(PyObject* obj);
};

// A time of day: as PyDateArg with "%H:%M:%S".
struct PyTimeArg {
  using value_type = std::string;
  static std::optional<std::string> convert(PyObject* obj);
};

// None as nullopt, anything else through C.
template <class C>
struct Optional {
  using value_type = std::optional<typename C::value_type>;
  static std::optional<value_type> convert(PyObject* obj) {
    std::optional<value_type> out(std::in_place);  // given, holding "absent"
    if (obj == Py_None) return out;
    auto v = C::convert(obj);
    if (!v) return std::nullopt;
    out->emplace(std::move(*v));
    return out;
  }
};

// An instance of T's class, borrowed.
template <class T>
struct InstanceOf {
  using value_type = T*;
  static std::optional<T*> convert(PyObject* obj) {
    if (T* p = instance_of<T>(obj)) return p;
    if (!PyErr_Occurred()) not_an_instance(obj, T::catalogue_row().name);
    return std::nullopt;
  }
};

}  // namespace quotarch::python
