#pragma once

// The failure of turning a response table into records. The client's texts (reader
// expectations, kind names, column and field names) are error::Messages, most of them literals;
// the server's (headers, cells) are held as sent and shown only through the screen.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.h"

namespace quotarch::hadrim::decode::error {

// A cell of a kind its reader does not accept.
struct TypeMismatch {
  std::uint64_t column;                // index of the cell in its row
  quotarch::error::Message expected;  // e.g. "Number|Timestamp"
  quotarch::error::Message found;     // "Text", "Number", "Price", "Timestamp" or "Unset"
  bool operator==(const TypeMismatch& o) const {
    return column == o.column && expected == o.expected.view() && found == o.found.view();
  }
};

// A row too short for a column that is read.
struct MissingCell {
  std::uint64_t column;
  bool operator==(const MissingCell&) const = default;
};

// A required column absent from a table that has rows.
struct MissingColumn {
  quotarch::error::Message name;
  std::uint64_t rows;
  std::string available;  // every header, joined with ",": the server's, screened when shown
  bool operator==(const MissingColumn& o) const {
    return name == o.name.view() && rows == o.rows && available == o.available;
  }
};

// A response chunk whose headers differ from the first chunk's.
struct HeaderDrift {
  std::uint64_t chunk_index;
  std::string first;  // the first chunk's headers, joined with ","
  std::string chunk;  // the drifting chunk's headers, joined with ","
  bool operator==(const HeaderDrift&) const = default;
};

struct InvalidDate {
  std::string text;
  bool operator==(const InvalidDate&) const = default;
};

struct InvalidTime {
  std::string text;
  bool operator==(const InvalidTime&) const = default;
};

struct UnknownEnumVariant {
  quotarch::error::Message field;
  std::string value;  // the server's, screened when shown
  bool operator==(const UnknownEnumVariant& o) const {
    return field == o.field.view() && value == o.value;
  }
};

struct InvalidPriceType {
  std::int32_t price_type;
  bool operator==(const InvalidPriceType&) const = default;
};

struct I32Overflow {
  std::int64_t value;
  bool operator==(const I32Overflow&) const = default;
};

class DecodeError {
 public:
  // Nine alternatives, in this order.
  using Variant = std::variant<TypeMismatch, MissingCell, MissingColumn, HeaderDrift, InvalidDate,
                               InvalidTime, UnknownEnumVariant, InvalidPriceType, I32Overflow>;

  template <class Alt>
  requires std::is_constructible_v<Variant, Alt&&> DecodeError(Alt&& alt)
      : v_(std::forward<Alt>(alt)) {}  // NOLINT: implicit from a variant

  const Variant& variant() const noexcept { return v_; }
  template <class Alt>
  bool is() const noexcept {
    return std::holds_alternative<Alt>(v_);
  }
  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&v_);
  }

  // The display text, e.g. "column 2: expected Price|Number, got Text".
  quotarch::error::Message to_string() const;

  bool operator==(const DecodeError&) const = default;

 private:
  Variant v_;
};

// Into the core error: Decode/Codec carrying the display text, the same text as message.
quotarch::error::Error to_error(const DecodeError& e);

}  // namespace quotarch::hadrim::decode::error
