#include "hadrim/validate.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "error/text.h"
#include "vexa/time/eastern.h"

namespace quotarch::hadrim::validate {

namespace {

constexpr char kParamsField[] = "endpoint.params";
constexpr std::string_view kGregorianDescription =
    "valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 leap "
    "rule)";

bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The number written by the ASCII digits of `digits`.
std::uint32_t digits_value(std::string_view digits) noexcept {
  std::uint32_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}

}  // namespace

vexa::Expected<void, InvalidParameter> validate_date(std::string_view value,
                                                     std::string_view name) {
  // The date as given, in its quotes with what is not printable escaped: a NUL or a control
  // byte would end or garble the text where it is shown.
  const auto refused = [&](std::string_view what) {
    // The parameter's name is the client's; the value is the caller's own argument.
    std::string shown;
    error::append_quoted(shown, value, '\'');
    return vexa::unexpected(
        InvalidParameter{{"'", error::ours(name), "' ", error::ours(what), ", got: ", error::ours(shown)}});
  };
  if (value.size() != 8 || !std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    return refused("must be exactly 8 digits (YYYYMMDD)");
  }
  const auto year = static_cast<std::int32_t>(digits_value(value.substr(0, 4)));
  const std::uint32_t month = digits_value(value.substr(4, 2));
  const std::uint32_t day = digits_value(value.substr(6, 2));
  if (!vexa::time::is_valid_gregorian_date(year, month, day)) {
    return refused("is not a " + std::string(kGregorianDescription));
  }
  return {};
}

Error to_error(const InvalidParameter& e) {
  return Error::config_invalid(kParamsField, e.message);
}

Result<void> validate_date_required(std::string_view value) {
  auto checked = validate_date(value, "date");
  if (!checked) return vexa::unexpected(to_error(checked.error()));
  return {};
}

}  // namespace quotarch::hadrim::validate
