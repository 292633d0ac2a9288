#pragma once

// The FLAT_FILE request: the date check, the request text, the request ids, and which
// failures of an attempt are worth another attempt.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "flatfiles/sectype.h"

namespace quotarch::flatfiles::request {

// Request ids of the process, shared by every download; drawn once an attempt has logged in.
inline std::atomic<std::int64_t> NEXT_ID{1};

// Eight ASCII digits naming a Gregorian date; config_invalid "flatfiles.date" otherwise.
Result<void> validate_date(std::string_view date);

// "MSG_CODE=217&id={id}&start_date={date}&REQ={req}&SEC={sec}&rth=true&ivl=0".
std::string build_flat_file_payload(std::int64_t id, SecType sec_type, ReqType req_type,
                                    std::string_view date);

// "EOD", "QUOTE", "OPEN_INTEREST", "OHLC", "TRADE", "TRADE_QUOTE".
std::string_view req_type_name(ReqType r) noexcept;

// Disconnect reasons that no retry can mend (bad credentials, account state).
bool is_permanent_reason(std::uint16_t reason_code) noexcept;
// Every I/O error but a refused TLS handshake, a truncated stream, and a refusal whose reason
// is not permanent.
bool is_transient(const Error& e) noexcept;

}  // namespace quotarch::flatfiles::request
