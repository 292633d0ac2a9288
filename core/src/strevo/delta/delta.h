#pragma once

// The delta state of one streaming connection. The server sends each tick as one FIT row whose
// first value is the contract id; after the first row of a (message code, contract id) pair,
// rows carry differences from the previous row and may leave out unchanged trailing values.
//
// Everything kept per contract id (the last row and first count of each of the four tick codes,
// the derived bar, and the contract the contract table holds) sits in one entry, so a tick costs
// one lookup: ids are small integers the server assigns, so ids below a bound index a dense
// vector and only the rest go to a hash table. The last rows live in one pool per code, each row
// as long as its code's row, and a delta is added to the stored row in place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strevo/accumulator/accumulator.h"
#include "strevo/events/events.h"
#include "strevo/flat_map.h"
#include "strevo/framing/io.h"

namespace quotarch::strevo::delta {

inline constexpr std::size_t kMaxValues = 16;
using Row = std::array<std::int32_t, kMaxValues>;

// QUOTE (21), TRADE, OPEN_INTEREST, OHLCVC (24), and the values each row holds after the id.
inline constexpr std::uint8_t kFirstTickCode = 21;
inline constexpr std::size_t kTickCodes = 4;
inline constexpr std::uint8_t kValuesOf[kTickCodes] = {11, 16, 3, 9};

constexpr bool is_tick_code(std::uint8_t code) noexcept {
  return code >= kFirstTickCode && code < kFirstTickCode + kTickCodes;
}

// What is kept for one contract id.
struct IdEntry {
  // The contract the contract table holds for the id (its entry, which stays in place while a
  // published tick may still point at it); none when the id was not announced.
  const events::ContractRef* contract = nullptr;
  // Per tick code: 1 + the pair's row in the pool of its code (0: no row yet), and the number of
  // values the pair's first row carried.
  std::uint32_t row[kTickCodes] = {};
  std::uint32_t first_count[kTickCodes] = {};
  // 1 + the contract's derived bar (0: none).
  std::uint32_t accumulator = 0;

  bool holds_delta() const noexcept {
    return accumulator != 0 || row[0] != 0 || row[1] != 0 || row[2] != 0 || row[3] != 0;
  }
};

// Contract id -> IdEntry.
class IdTable {
 public:
  // Ids below this index the dense vector (at most this many entries, 48 bytes each).
  static constexpr std::uint32_t kDenseIds = 1u << 17;

  IdEntry* find(std::int32_t id) noexcept {
    const auto u = static_cast<std::uint32_t>(id);
    if (u < dense_.size()) return &dense_[u];
    return sparse_.find(u);
  }
  const IdEntry* find(std::int32_t id) const noexcept { return const_cast<IdTable*>(this)->find(id); }
  // The entry, made when absent.
  IdEntry& get(std::int32_t id) {
    const auto u = static_cast<std::uint32_t>(id);
    if (u < dense_.size()) return dense_[u];
    return grow_to(u);
  }

  // Calls f on every entry there is.
  template <class F>
  void for_each(F&& f) {
    for (IdEntry& e : dense_) f(e);
    sparse_.for_each([&](std::uint64_t, IdEntry& e) { f(e); });
  }
  // Forgets the entries past the dense bound once none of them holds anything.
  void drop_empty_sparse();

 private:
  IdEntry& grow_to(std::uint32_t u);

  std::vector<IdEntry> dense_;
  FlatMap<IdEntry> sparse_;
};

struct DecodedTick {
  std::int32_t contract_id;
  // How many values the first row of the pair carried.
  std::size_t n_data;
  // The row's absolute values, as many as the code's row holds; valid until the next tick.
  std::span<const std::int32_t> values;
  // What is kept for the id, the contract included; valid until the next tick.
  IdEntry* entry;
};

class DeltaState {
 public:
  // Decodes one payload of a tick code (21 to 24) into the absolute values of its row. Nothing
  // for an empty payload, a row without values or a marker row (then `marker()` is set).
  std::optional<DecodedTick> decode_tick(std::uint8_t code, std::span<const std::uint8_t> payload);

  // Forgets every pair and accumulator (the next row of each pair is absolute); keeps the
  // storage and the market-close instant. The contracts are the contract table's to clear.
  void clear();

  bool marker() const noexcept { return marker_; }
  std::optional<framing::MonoClock::time_point> closed_at;

  // The derived bar of the entry's contract, made when absent.
  accumulator::OhlcvcAccumulator& accumulator(IdEntry& e) {
    if (e.accumulator == 0) {
      accumulators_.emplace_back();
      e.accumulator = static_cast<std::uint32_t>(accumulators_.size());
    }
    return accumulators_[e.accumulator - 1];
  }
  accumulator::OhlcvcAccumulator* find_accumulator(const IdEntry& e) noexcept {
    return e.accumulator == 0 ? nullptr : &accumulators_[e.accumulator - 1];
  }

  IdTable& ids() noexcept { return ids_; }
  const IdTable& ids() const noexcept { return ids_; }

 private:
  IdTable ids_;
  std::vector<std::int32_t> rows_[kTickCodes];
  std::vector<accumulator::OhlcvcAccumulator> accumulators_;
  bool marker_ = false;
};

}  // namespace quotarch::strevo::delta
