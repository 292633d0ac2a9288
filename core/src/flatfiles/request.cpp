#include "flatfiles/request.h"

#include "error/text.h"
#include "flatfiles/io_kind.h"
#include "vexa/time/eastern.h"

namespace quotarch::flatfiles::request {

using error::cat;

Result<void> validate_date(std::string_view date) {
  bool digits = date.size() == 8;
  std::int32_t value = 0;
  for (char c : date) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits) {
    return vexa::unexpected(Error::config_invalid(
        "flatfiles.date", error::ours(cat("date ", error::quoted(date), " must be YYYYMMDD digits"))));
  }
  if (!vexa::time::is_valid_yyyymmdd(value)) {
    return vexa::unexpected(Error::config_invalid(
        "flatfiles.date", error::ours(cat("date ", error::quoted(date), " is not a valid Gregorian date"))));
  }
  return {};
}

std::string build_flat_file_payload(std::int64_t id, SecType sec_type, ReqType req_type,
                                    std::string_view date) {
  return cat("MSG_CODE=217&id=", id, "&start_date=", date, "&REQ=",
             static_cast<std::int32_t>(req_type), "&SEC=", wire_text(sec_type),
             "&rth=true&ivl=0");
}

std::string_view req_type_name(ReqType r) noexcept {
  switch (r) {
    case ReqType::EOD: return "EOD";
    case ReqType::QUOTE: return "QUOTE";
    case ReqType::OPEN_INTEREST: return "OPEN_INTEREST";
    case ReqType::OHLC: return "OHLC";
    case ReqType::TRADE: return "TRADE";
    case ReqType::TRADE_QUOTE: return "TRADE_QUOTE";
  }
  return "EOD";
}

bool is_permanent_reason(std::uint16_t reason_code) noexcept {
  return reason_code <= 18 && ((0x60247u >> reason_code) & 1u) != 0;
}

bool is_transient(const Error& e) noexcept {
  if (e.is<Error::Io>()) return io_kind(e) != IoKind::HandshakeRefused;
  const auto* ff = e.get_if<Error::FlatFilesUnavailable>();
  if (ff == nullptr) return false;
  using R = FlatFilesUnavailableReason;
  if (std::holds_alternative<R::StreamTruncated>(ff->reason.value)) return true;
  if (const auto* a = std::get_if<R::AuthRejected>(&ff->reason.value)) {
    return !is_permanent_reason(a->reason_code);
  }
  return false;
}

}  // namespace quotarch::flatfiles::request
