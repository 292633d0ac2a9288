#pragma once

// The frame dispatcher of the I/O loop: turns one complete frame into at most two events
// (a trade can add the bar derived from it), updating the contract table, the delta state and
// the shared flags on the way. Tick payloads go through the delta decoder; the rest are
// control frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "strevo/delta/delta.h"
#include "strevo/events/events.h"
#include "strevo/flat_map.h"
#include "strevo/framing/io.h"

namespace quotarch::strevo::decode {

// Contract id -> the shared contract the server announced for it.
class ContractTable {
 public:
  const events::ContractRef* find(std::int32_t id) const noexcept {
    return map_.find(static_cast<std::uint32_t>(id));
  }
  void insert(std::int32_t id, events::ContractRef contract) {
    map_[static_cast<std::uint32_t>(id)] = std::move(contract);
  }
  void clear() { map_.clear(); }
  std::size_t size() const noexcept { return map_.size(); }

 private:
  FlatMap<events::ContractRef> map_;
};

struct DecodeContext {
  DecodeContext(std::atomic<bool>& authenticated_flag, std::atomic<bool>& shutdown_flag,
                bool derive)
      : authenticated(authenticated_flag), shutdown(shutdown_flag), derive_ohlcvc(derive) {}

  ContractTable contracts;
  delta::DeltaState delta;
  std::atomic<bool>& authenticated;
  std::atomic<bool>& shutdown;
  bool derive_ohlcvc = true;
  const framing::Clock* clock = &framing::steady_clock();
};

// At most two events, in delivery order.
struct DecodedFrame {
  events::StrevoEventInternal events[2] = {events::Empty{}, events::Empty{}};
  std::uint8_t count = 0;

  void push(events::StrevoEventInternal e) { events[count++] = std::move(e); }
};

DecodedFrame decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                          std::uint64_t received_at_ns, DecodeContext& ctx);

// Nanoseconds since the Unix epoch of `now`, saturating; 0 (counted, and logged once per 1024
// occurrences across the process) when the clock reads earlier than the epoch.
std::uint64_t received_at_ns(std::chrono::system_clock::time_point now);
inline std::uint64_t received_at_ns() {
  return received_at_ns(std::chrono::system_clock::now());
}

// The placeholder of a contract id no CONTRACT frame announced: "__pending:{id}", Unknown.
events::ContractRef placeholder_contract(std::int32_t id);

// The process-wide counts behind the rate-limited warnings.
std::uint64_t contract_miss_count() noexcept;
std::uint64_t invalid_price_type_count() noexcept;
std::uint64_t clock_failure_count() noexcept;

// The rate-limited warning of a price type outside 0..=19.
void warn_invalid_price_type(std::string_view kind, std::int32_t contract_id,
                             std::int32_t price_type);

}  // namespace quotarch::strevo::decode
