/*
 * Turns a call's deadline into header text and into a millisecond count. Both work in 128 bits, so
 * that scaling a large second count does not wrap.
 */
#include "grpc/grpc_timeout.h"

#include "error/text.h"

namespace quotarch::grpc::channel {
namespace {

using config::u128;

constexpr u128 kLimit = 100'000'000;

std::string with_unit(u128 value, char unit) {
  std::string out;
  error::append_int(out, static_cast<std::uint64_t>(value));
  out.push_back(unit);
  return out;
}

}  // namespace

std::optional<std::string> encode_grpc_timeout(const config::Duration& d) {
  if (d.is_zero()) return std::nullopt;
  const u128 s = d.secs;
  const u128 n = d.nanos;
  // Division drops the remainder, so a coarser unit never lengthens the deadline. 100 ms is
  // 100,000,000 ns, which misses the limit by one, and becomes 100000u.
  if (const u128 v = s * 1'000'000'000 + n; v < kLimit) return with_unit(v, 'n');
  if (const u128 v = s * 1'000'000 + n / 1'000; v < kLimit) return with_unit(v, 'u');
  if (const u128 v = s * 1'000 + n / 1'000'000; v < kLimit) return with_unit(v, 'm');
  if (s < kLimit) return with_unit(s, 'S');
  // 60 times the limit, so the minute count still fits eight digits.
  if (s < 6'000'000'000) return with_unit(s / 60, 'M');
  const u128 hours = s / 3'600;
  return with_unit(hours < kLimit ? hours : kLimit - 1, 'H');
}

std::uint64_t duration_ms(const config::Duration& d) noexcept {
  const u128 ms = u128{d.secs} * 1'000 + d.nanos / 1'000'000;
  return ms > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(ms);
}

}  // namespace quotarch::grpc::channel
