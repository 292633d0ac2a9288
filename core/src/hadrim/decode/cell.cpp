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

std::string_view kind_name(const proto::DataValue& cell) noexcept {
  if (!cell.data_type) return "Unset";
  switch (cell.data_type->index()) {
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

bool fail_with(Failure& failure, DecodeError&& error) {
  failure.emplace(std::move(error));
  return false;
}

bool fail_missing_cell(Failure& failure, std::size_t column) {
  return fail_with(failure, error::MissingCell{column});
}

bool fail_mismatch(Failure& failure, std::size_t column, Reader reader,
                   const proto::DataValue& cell) {
  return fail_with(failure, error::TypeMismatch{column, expected_text(reader), kind_name(cell)});
}

bool fail_i32_overflow(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::I32Overflow{decimal(value)});
}

bool fail_invalid_date(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::InvalidDate{decimal(value)});
}

bool fail_invalid_time(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::InvalidTime{decimal(value)});
}

bool fail_price_type(Failure& failure, std::int32_t price_type) {
  return fail_with(failure, error::InvalidPriceType{price_type});
}

bool fail_unknown_right(Failure& failure, std::int64_t value) {
  return fail_with(failure, error::UnknownEnumVariant{"right", decimal(value)});
}

bool fail_unknown_right(Failure& failure, std::string_view text) {
  return fail_with(failure, error::UnknownEnumVariant{"right", std::string(text)});
}

}  // namespace quotarch::hadrim::decode::cell
