#pragma once

// The error type of the vexa library.

#include <string>
#include <system_error>
#include <variant>

#include "vexa/error/expected.h"

namespace vexa::error {

struct FitDecode {
  std::string message;
};
struct FieEncode {
  std::string message;
};
struct Conversion {
  std::string message;
};
struct Config {
  std::string message;
};
struct Io {
  std::error_code code;
};

// Five alternatives, in this order; the order is part of the type (index()).
class Error {
 public:
  using Variant = std::variant<FitDecode, FieEncode, Conversion, Config, Io>;

  Error(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from any alternative

  static Error fit_decode(std::string m) { return Error(FitDecode{std::move(m)}); }
  static Error fie_encode(std::string m) { return Error(FieEncode{std::move(m)}); }
  static Error conversion(std::string m) { return Error(Conversion{std::move(m)}); }
  static Error config(std::string m) { return Error(Config{std::move(m)}); }
  static Error io(std::error_code c) { return Error(Io{c}); }

  const Variant& variant() const noexcept { return v_; }
  std::size_t index() const noexcept { return v_.index(); }
  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&v_);
  }

  // Display text: "FIT decode error: ...", "Configuration error: ...", "IO error: ...".
  std::string to_string() const;

 private:
  Variant v_;
};

// Display text of an operating-system error: its message and "(os error N)".
std::string io_error_text(const std::error_code& code);

template <class T>
using Result = vexa::Expected<T, Error>;

}  // namespace vexa::error
