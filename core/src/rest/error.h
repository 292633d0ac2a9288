#pragma once

// The error of every step of the REST fallback: the HTTP exchange, the body checks, the CSV
// reader and the cell conversions. Each converts into the core error as Error::Transport with a
// message beginning "REST ", so callers see one kind of failure for the whole path.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.h"
#include "error/text.h"

namespace quotarch::rest::error {

// The row of an error that concerns no data row.
inline constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();
// The row of an error in the header line; its message names the header instead of a number.
inline constexpr std::uint64_t kHeaderRow = kNoRow - 1;

// How much of an answer's text an error quotes (an error body, a header): Unicode scalar values.
inline constexpr std::size_t kErrorTextChars = quotarch::error::kQuotedTextChars;

using quotarch::error::first_chars;

class RestError {
 public:
  // The HTTP client failed: building it, the URL, connecting, sending, a time-out, reading a
  // successful body. `message` is the HTTP library's own text.
  struct Transport {
    quotarch::error::Message message;
  };
  // A final status outside 200..299; `body`: the first line of the body, screened (at most
  // 4,096 characters).
  struct Http {
    std::uint16_t status;
    quotarch::error::Message body;
  };
  // A body that is not UTF-8, or a CSV or cell failure; `row` counts data rows from 0, or is
  // kNoRow or kHeaderRow.
  struct Decode {
    std::uint64_t row;
    quotarch::error::Message message;
  };
  // A required column is absent; `available` is the header joined by ",", at most
  // kErrorTextChars of it, screened.
  struct MissingColumn {
    quotarch::error::Message column;  // a column the client reads
    quotarch::error::ServerText available;
  };
  // A successful body over the cap, declared or counted.
  struct BodyTooLarge {
    std::uint64_t bytes;
    std::uint64_t cap;
  };
  // Memory could not be had for the answer (its body, its decode, the HTTP library's own).
  struct OutOfMemory {};
  using Variant = std::variant<Transport, Http, Decode, MissingColumn, BodyTooLarge, OutOfMemory>;

  RestError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from the variant
  template <class Alt>
  requires(!std::is_same_v<std::remove_cvref_t<Alt>, Variant> &&
           !std::is_same_v<std::remove_cvref_t<Alt>, RestError> &&
           std::is_constructible_v<Variant, Alt&&>) RestError(Alt&& alt)  // NOLINT
      : v_(std::forward<Alt>(alt)) {}

  static RestError decode(std::uint64_t row, quotarch::error::Message message) {
    return Decode{row, std::move(message)};
  }

  const Variant& variant() const noexcept { return v_; }
  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&v_);
  }

 private:
  Variant v_;
};

// Error::Transport: Transport is ConnectionClosed "REST transport: {}"; Http is
// UnexpectedHttpStatus "REST returned HTTP {status}: {body}"; Decode is Codec
// "REST CSV decode at row {}: {}" ("REST CSV decode at the header: {}" for kHeaderRow);
// MissingColumn is Codec "REST CSV header missing column {quoted} (available: {})"; BodyTooLarge
// is UnexpectedHttpStatus "REST response body too large: {} bytes exceeds {}-byte cap";
// OutOfMemory is Error::OutOfMemory.
quotarch::Error to_error(const RestError& e);

}  // namespace quotarch::rest::error

namespace quotarch::rest {
using error::RestError;
}  // namespace quotarch::rest
