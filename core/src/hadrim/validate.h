#pragma once

// The date check every historical request runs once, before its first attempt and before any
// network activity. Dates travel as the caller's own eight-digit text; nothing is trimmed.

#include <string>
#include <string_view>

#include "error/error.h"
#include "vexa/error/expected.h"

namespace quotarch::hadrim::validate {

// A request parameter that failed its check; `message` names the parameter.
struct InvalidParameter {
  error::Message message;
};

// `value` must be exactly eight ASCII digits forming a Gregorian date with a year in
// 1900..2100. `name` is the parameter named in the message.
vexa::Expected<void, InvalidParameter> validate_date(std::string_view value, std::string_view name);

// validate_date(value, "date"); a failure is Config/InvalidValue on "endpoint.params".
Result<void> validate_date_required(std::string_view value);

// The Error the request code reports for a failed check: Config/InvalidValue on
// "endpoint.params" carrying the check's text.
Error to_error(const InvalidParameter& e);

}  // namespace quotarch::hadrim::validate
