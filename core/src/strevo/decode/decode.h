#pragma once

// The frame dispatcher of the I/O loop: turns one complete frame into at most two events
// (a trade can add the bar derived from it), updating the contract table, the delta state and
// the shared flags on the way. Tick payloads go through the delta decoder; the rest are
// control frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "strevo/delta/delta.h"
#include "strevo/events/events.h"
#include "strevo/framing/io.h"
#include "strevo/ring/ring.h"

namespace quotarch::strevo::decode {

// Contract id -> the shared contract the server announced for it. The references sit in the
// delta state's per-id entries (one lookup per tick finds both), each in a holder of its own that
// stays in place: a published tick points at the holder instead of counting a reference. The
// placeholder of an id without a contract is kept the same way, beside the entry's contract (a
// lookup does not find it). A holder that a clear or a new announcement retires is kept until
// the ring's consumer has passed every event published before, then reused; without a ring to
// watch, retired holders are kept until the table goes.
class ContractTable {
 public:
  explicit ContractTable(delta::DeltaState& delta) : delta_(delta) {}
  ContractTable(const ContractTable&) = delete;
  ContractTable& operator=(const ContractTable&) = delete;

  const events::ContractRef* find(std::int32_t id) const noexcept {
    const delta::IdEntry* e = delta_.find_entry(id);
    return e != nullptr ? e->contract : nullptr;
  }
  void insert(std::int32_t id, events::ContractRef contract);
  void clear();
  // What a tick of the entry's id carries: the id's contract, or else its placeholder (made at
  // the first such tick; a lookup still misses it).
  const events::ContractRef* contract_or_placeholder(delta::IdEntry& e, std::int32_t id) {
    return e.contract != nullptr ? e.contract : placeholder(e, id);
  }
  std::size_t size() const noexcept { return size_; }

  // From here on retired holders wait for the consumer of this ring.
  void watch(ring::RingPosition ring) { ring_ = std::move(ring); }
  // Frees the retired holders the consumer has passed; cheap when there are none.
  void release_consumed() {
    if (!retired_.empty()) release_passed();
  }

 private:
  const events::ContractRef* placeholder(delta::IdEntry& e, std::int32_t id);
  events::ContractRef* new_holder(events::ContractRef contract);
  void retire(const events::ContractRef* holder);
  void release_passed();

  delta::DeltaState& delta_;
  std::deque<events::ContractRef> holders_;
  std::vector<events::ContractRef*> free_;
  struct Retired {
    std::int64_t next;  // the sequence published next when it was retired
    events::ContractRef* holder;
  };
  std::deque<Retired> retired_;
  std::optional<ring::RingPosition> ring_;
  std::size_t size_ = 0;
};

struct DecodeContext {
  DecodeContext(std::atomic<bool>& authenticated_flag, std::atomic<bool>& shutdown_flag,
                bool derive)
      : authenticated(authenticated_flag), shutdown(shutdown_flag), derive_ohlcvc(derive) {}

  delta::DeltaState delta;
  ContractTable contracts{delta};
  std::atomic<bool>& authenticated;
  std::atomic<bool>& shutdown;
  bool derive_ohlcvc = true;
  const framing::Clock* clock = &framing::steady_clock();
};

// At most two events, in delivery order. A tick's contract (or placeholder) is borrowed from the
// context's contract table.
struct DecodedFrame {
  DecodedFrame() noexcept {}
  DecodedFrame(DecodedFrame&& other) noexcept : count(other.count) {
    for (std::uint8_t i = 0; i < count; ++i) new (&events[i]) events::StrevoEventInternal(std::move(other.events[i]));
  }
  DecodedFrame& operator=(DecodedFrame&&) = delete;
  ~DecodedFrame() {
    for (std::uint8_t i = 0; i < count; ++i) std::destroy_at(&events[i]);
  }

  // The first `count` are there; nothing is made for the others.
  union {
    events::StrevoEventInternal events[2];
  };
  std::uint8_t count = 0;

  void push(events::StrevoEventInternal e) {
    new (&events[count]) events::StrevoEventInternal(std::move(e));
    ++count;
  }
  // A tick made in place (the arguments of a Tick's constructor).
  template <class... A>
  events::Tick& push_tick(A&&... args) {
    auto* e = new (&events[count]) events::StrevoEventInternal(std::in_place_index<0>, std::forward<A>(args)...);
    ++count;
    return std::get<0>(*e);
  }
};

DecodedFrame decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                          std::uint64_t received_at_ns, DecodeContext& ctx);

// The events of a tick frame (codes 21 to 24; nothing for another code), as decode_frame makes
// them, into `out`: a DecodedFrame, or the ring's producer, which writes them straight into its
// slots (publishing them is the caller's).
template <class Out>
void decode_tick_frame(std::uint8_t code, std::span<const std::uint8_t> payload, std::uint64_t received_at_ns,
                       DecodeContext& ctx, Out& out);
extern template void decode_tick_frame(std::uint8_t, std::span<const std::uint8_t>, std::uint64_t, DecodeContext&,
                                       DecodedFrame&);
extern template void decode_tick_frame(std::uint8_t, std::span<const std::uint8_t>, std::uint64_t, DecodeContext&,
                                       ring::Producer&);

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
