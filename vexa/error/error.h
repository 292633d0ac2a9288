#pragma once

// The error type of the vexa library. Its texts are error::Messages (vexa/error/message.h):
// literals, integers and texts marked `ours(` where the site composes them.

#include <string>
#include <system_error>
#include <variant>

#include "vexa/error/expected.h"
#include "vexa/error/message.h"

namespace vexa::error {

struct FitDecode {
  Message message;
};
struct FieEncode {
  Message message;
};
struct Conversion {
  Message message;
};
struct Config {
  Message message;
};
struct Io {
  std::error_code code;
};

// Five alternatives, in this order; the order is part of the type (index()).
class Error {
 public:
  using Variant = std::variant<FitDecode, FieEncode, Conversion, Config, Io>;

  Error(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from any alternative

  static Error fit_decode(Message m) { return Error(FitDecode{std::move(m)}); }
  static Error fie_encode(Message m) { return Error(FieEncode{std::move(m)}); }
  static Error conversion(Message m) { return Error(Conversion{std::move(m)}); }
  static Error config(Message m) { return Error(Config{std::move(m)}); }
  static Error io(std::error_code c) { return Error(Io{c}); }

  const Variant& variant() const noexcept { return v_; }
  std::size_t index() const noexcept { return v_.index(); }
  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&v_);
  }

  // Display text: "FIT decode error: ...", "Configuration error: ...", "IO error: ...".
  Message to_string() const;

 private:
  Variant v_;
};

// Display text of an operating-system error: its message and "(os error N)".
std::string io_error_text(const std::error_code& code);

template <class T>
using Result = vexa::Expected<T, Error>;

}  // namespace vexa::error
