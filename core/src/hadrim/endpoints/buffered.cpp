#include "hadrim/endpoints/buffered.h"

namespace quotarch::hadrim::macros {

std::uint64_t deadline_ms(const config::Duration& d) noexcept {
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(d.secs, std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::uint64_t{d.nanos / 1'000'000}, &ms)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ms;
}

Error out_of_memory() { return Error::io(std::make_error_code(std::errc::not_enough_memory)); }

}  // namespace quotarch::hadrim::macros
