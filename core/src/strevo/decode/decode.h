#pragma once

// The frame dispatcher of the I/O loop: turns one complete frame into at most two events
// (a trade can add the bar derived from it), updating the contract table, the delta state and
// the shared flags on the way. Tick payloads go through the delta decoder; the rest are
// control frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "common/pages.h"
#include "strevo/delta/delta.h"
#include "strevo/events/events.h"
#include "strevo/framing/io.h"
#include "strevo/ring/ring.h"

namespace quotarch::strevo::decode {

// A contract the contract table holds for an id, where the ticks published for the id point.
struct ContractHolder {
  events::ContractRef contract;
  // The last ring sequence that may hold a tick pointing here; -1 when none may.
  std::int64_t last_use = -1;
};

// Contract id -> the shared contract the server announced for it. The references sit in the
// delta state's per-id entries (one lookup per tick finds both), each in a holder of its own that
// stays in place: a published tick points at the holder instead of counting a reference. The
// ticks of an id without a contract point at a placeholder, kept in a small cache by id (a
// lookup does not find it). A holder that a clear, a new announcement or the cache retires is
// kept until the ring's consumer has passed the last event that may point at it, then freed
// (each holder is an allocation of its own, made with the contract or placeholder it holds, so
// what a burst of ids took goes back with them); without a ring to watch, retired holders are
// kept until the table goes. The I/O loop frees what the consumer has passed once per socket
// read.
//
// What a holder's last use is: the decode hands holders out, one per frame, and the I/O loop hands
// the frame's events to the ring, or drops them on a full ring, before the next frame is
// decoded; the ring's next sequence counts the events it was handed. Read when another holder is
// handed out (or one is retired), it tells whether the frames that handed this one out put an
// event on the ring: when the sequence moved, the last of them is below it; when it did not,
// their events were dropped and the holder's last use stays what it was. A retired holder
// therefore waits only for an event the ring really holds, so at most one retired holder waits
// per event on the ring, whatever the consumer does.
class ContractTable {
 public:
  explicit ContractTable(delta::DeltaState& delta) : delta_(delta) {}
  ~ContractTable();
  ContractTable(const ContractTable&) = delete;
  ContractTable& operator=(const ContractTable&) = delete;

  const events::ContractRef* find(std::int32_t id) const noexcept {
    const delta::IdEntry* e = delta_.find_entry(id);
    return e != nullptr && e->contract != nullptr ? &e->contract->contract : nullptr;
  }
  void insert(std::int32_t id, events::ContractRef contract);
  // Retires every contract and placeholder, and gives the storage back once the consumer has
  // passed them.
  void clear();
  // What a tick of the entry's id carries: the id's contract, or else its placeholder (a lookup
  // still misses it).
  const events::ContractRef* contract_or_placeholder(const delta::IdEntry& e, std::int32_t id) {
    ContractHolder* h = e.contract != nullptr ? e.contract : placeholder(id);
    if (h != pending_ && ring_) hand_out(h);
    return &h->contract;
  }
  std::size_t size() const noexcept { return size_; }
  // The holders there are, in use or retired; and those retired waiting for the consumer.
  std::size_t holders() const noexcept { return live_; }
  std::size_t retired() const noexcept { return retired_.size(); }

  // From here on retired holders wait for the consumer of this ring.
  void watch(ring::RingPosition ring) { ring_ = std::move(ring); }
  // Frees the retired holders the consumer has passed; cheap when there are none.
  void release_consumed() {
    if (!retired_.empty()) release_passed();
  }

 private:
  // The placeholders cached, by id modulo their number.
  static constexpr std::size_t kPlaceholders = 1u << 14;
  struct CachedPlaceholder {
    std::int32_t id = 0;
    ContractHolder* holder = nullptr;
  };
  ContractHolder* placeholder(std::int32_t id) {
    if (!placeholders_.empty()) {
      const CachedPlaceholder& p = placeholders_[static_cast<std::uint32_t>(id) & (kPlaceholders - 1)];
      if (p.holder != nullptr && p.id == id) return p.holder;
    }
    return new_placeholder(id);
  }
  ContractHolder* new_placeholder(std::int32_t id);
  // The holder goes to a tick: the one handed out before is settled against the ring's next
  // sequence, which this one starts from.
  void hand_out(ContractHolder* h) {
    const std::int64_t next = ring_->next_to_publish();
    if (pending_ != nullptr && next > pending_from_) pending_->last_use = next - 1;
    pending_ = h;
    pending_from_ = next;
  }
  void settle();
  ContractHolder* new_holder(events::ContractRef contract);
  // Retires a holder no entry or cache slot holds any more (settling the last hand-out first).
  void retire_one(ContractHolder* holder);
  // The same after `settle`, `consumed` read from the ring: frees the holder at once when no
  // event on the ring may point at it.
  void retire(ContractHolder* holder, std::int64_t consumed);
  void free_holder(ContractHolder* holder) noexcept;
  void release_passed();

  delta::DeltaState& delta_;
  std::size_t live_ = 0;  // holders made and not yet freed
  struct Retired {
    std::int64_t last_use;
    ContractHolder* holder;
    // Ordered for a heap whose top is the least last use.
    bool operator<(const Retired& o) const noexcept { return last_use > o.last_use; }
  };
  common::pages::Vector<Retired> retired_;
  common::pages::Vector<CachedPlaceholder> placeholders_;
  // The holder handed out last, and the ring's next sequence when it was.
  ContractHolder* pending_ = nullptr;
  std::int64_t pending_from_ = 0;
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
