/*
 * Turns each refusal of a cell reader into a DecodeError held in the caller's Failure, every
 * builder ending in fail_with so that a reader can record the error and stop in one return.
 */
#include "hadrim/decode/cell.h"

#include "error/text.h"

namespace quotarch::hadrim::decode::cell {

namespace {

namespace dv = proto::data_value;

std::string decimal(std::int64_t value) {
  std::string out;
  quotarch::error::append_int(out, value);
  return out;
}

quotarch::error::Message kind_name(bool set, std::size_t kind) noexcept {
  if (!set) return "Unset";
  switch (kind) {
    case dv::kText:
      return "Text";
    case dv::kNumber:
      return "Number";
    case dv::kPrice:
      return "Price";
    case dv::kTimestamp:
      return "Timestamp";
    default:
      return "NullValue";  // never refused, so never shown
  }
}

}  // namespace

// The error must be in place before false is returned: read_nullable and parse_table dereference
// the Failure on false without testing it.
bool fail_with(Failure& failure, DecodeError&& error) {
  failure.emplace(std::move(error));
  return false;
}

bool fail_missing_cell(Failure& failure, std::size_t column) {
  return fail_with(failure, error::MissingCell{column});
}

bool fail_mismatch(Failure& failure, std::size_t column, Reader reader,
                   const proto::DataValue& cell) {
  // An unset cell has no variant to ask for an index, so 0 stands in and kind_name ignores it.
  const bool set = cell.data_type.has_value();
  return fail_with(failure, error::TypeMismatch{column, expected_text(reader),
                                                kind_name(set, set ? cell.data_type->index() : 0)});
}

bool fail_mismatch(Failure& failure, std::size_t column, Reader reader, const WireCell& cell) {
  const bool set = cell.kind != WireCell::kUnset;
  return fail_with(failure,
                   error::TypeMismatch{column, expected_text(reader), kind_name(set, cell.kind)});
}

bool fail_i32_overflow(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::I32Overflow{value});
}

// Takes 64 bits because to_date also sends values beyond 32 bits here; 20240230 is reported as the
// text "20240230".
bool fail_invalid_date(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::InvalidDate{decimal(value)});
}

// A CalendarTime number beyond 32 bits has already failed as I32Overflow; -1 arrives here.
bool fail_invalid_time(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::InvalidTime{decimal(value)});
}

bool fail_price_type(Failure& failure, std::int32_t price_type) {
  return fail_with(failure, error::InvalidPriceType{price_type});
}

bool fail_unknown_right(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::UnknownEnumVariant{"right", decimal(value)});
}

// The text is copied because a WireCell's view points into the payload.
bool fail_unknown_right(Failure& failure, std::string_view text) {
  return fail_with(failure, error::UnknownEnumVariant{"right", std::string(text)});
}

}  // namespace quotarch::hadrim::decode::cell
