#pragma once

// The delta state of one streaming connection. The server sends each tick as one FIT row whose
// first value is the contract id; after the first row of a (message code, contract id) pair,
// rows carry differences from the previous row and may leave out unchanged trailing values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strevo/accumulator/accumulator.h"
#include "strevo/flat_map.h"
#include "strevo/framing/io.h"

namespace quotarch::strevo::delta {

inline constexpr std::size_t kMaxValues = 16;
using Row = std::array<std::int32_t, kMaxValues>;

constexpr std::uint64_t pair_key(std::uint8_t code, std::int32_t id) noexcept {
  return (std::uint64_t{code} << 32) | static_cast<std::uint32_t>(id);
}

struct DecodedTick {
  std::int32_t contract_id;
  // How many values the first row of the pair carried (n when not recorded).
  std::size_t n_data;
};

class DeltaState {
 public:
  DeltaState() { scratch_.reserve(kMaxValues + 1); }

  // Decodes one payload into `out` as absolute values (the first n; the rest 0). Nothing for
  // an empty payload, a row without values or a marker row (then `marker()` is set).
  std::optional<DecodedTick> decode_tick(std::uint8_t code, std::span<const std::uint8_t> payload,
                                         std::size_t n, Row& out);

  // Forgets every pair and accumulator (the next row of each pair is absolute); keeps the
  // scratch capacity and the market-close instant.
  void clear();

  bool marker() const noexcept { return marker_; }
  std::optional<framing::MonoClock::time_point> closed_at;

  // The derived bar of a contract, made when absent.
  accumulator::OhlcvcAccumulator& accumulator(std::int32_t id) {
    return accumulators_[static_cast<std::uint32_t>(id)];
  }
  accumulator::OhlcvcAccumulator* find_accumulator(std::int32_t id) noexcept {
    return accumulators_.find(static_cast<std::uint32_t>(id));
  }

 private:
  std::vector<std::int32_t> scratch_;
  FlatMap<Row> last_;
  FlatMap<accumulator::OhlcvcAccumulator> accumulators_;
  FlatMap<std::uint32_t> first_counts_;
  bool marker_ = false;
};

}  // namespace quotarch::strevo::delta
