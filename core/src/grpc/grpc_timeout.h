#pragma once

// The "grpc-timeout" request header: a call's deadline as at most 8 digits and a unit letter.

#include <cstdint>
#include <optional>
#include <string>

#include "config/duration.h"

namespace quotarch::grpc::channel {

// The header value for a deadline of `d`, in the finest unit whose count stays below 10^8:
// nanoseconds "n", microseconds "u", milliseconds "m", seconds "S", minutes "M", else hours "H"
// (capped at 99999999H). No value (no header) for a zero deadline.
std::optional<std::string> encode_grpc_timeout(const config::Duration& d);

// A deadline in whole milliseconds as errors report it: secs * 1000 + nanos / 10^6, saturating.
std::uint64_t duration_ms(const config::Duration& d) noexcept;

}  // namespace quotarch::grpc::channel
