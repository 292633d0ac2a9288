#pragma once

// The delta state of one streaming connection. The server sends each tick as one FIT row whose
// first value is the contract id; after the first row of a (message code, contract id) pair,
// rows carry differences from the previous row and may leave out unchanged trailing values.
//
// What is kept per contract id (the last row and first count of each of the four tick codes,
// the derived bar, and the contract the contract table holds) is found from the id alone: ids
// are small integers the server assigns, so ids below a bound index dense vectors. The rest
// (larger or negative ids) take one hash lookup per table, and only the tables of what the id
// has seen hold anything for it: its row of each tick code it has seen (an OHLCVC row with the
// bar derived from it, made together), and its entry once it is announced. A row is as long as
// its code's row, and a delta is added to the stored row in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/pages.h"
#include "strevo/accumulator/accumulator.h"
#include "strevo/flat_map.h"
#include "strevo/framing/io.h"
#include "vexa/codec/fit.h"

namespace quotarch::strevo::decode {
struct ContractHolder;
}  // namespace quotarch::strevo::decode

namespace quotarch::strevo::delta {

// QUOTE (21), TRADE, OPEN_INTEREST, OHLCVC (24), and the values each row holds after the id.
inline constexpr std::uint8_t kFirstTickCode = 21;
inline constexpr std::size_t kTickCodes = 4;
inline constexpr std::uint8_t kValuesOf[kTickCodes] = {11, 16, 3, 9};

constexpr bool is_tick_code(std::uint8_t code) noexcept {
  return code >= kFirstTickCode && code < kFirstTickCode + kTickCodes;
}

// What is kept for one contract id besides its rows and bar: the contract the contract table
// holds for the id (its holder, which stays in place while a published tick may still point at
// it); none when the id was not announced.
struct IdEntry {
  decode::ContractHolder* contract = nullptr;
};

struct DecodedTick {
  std::int32_t contract_id;
  // How many values the first row of the pair carried.
  std::size_t n_data;
  // The row's absolute values, as many as the code's row holds; valid until the next tick.
  std::span<const std::int32_t> values;
  // What is kept for the id, the contract included (an entry without one for an id past the
  // dense bound that was not announced); valid until the next tick.
  IdEntry* entry;
  // The derived bar kept beside an OHLCVC row of an id past the dense bound; valid until the
  // next tick.
  accumulator::OhlcvcAccumulator* bar = nullptr;
};

// Contract id -> what the decoder keeps for it. Ids below kDenseIds index dense vectors: the
// entries, and per tick code a pool of rows, row i of id i, grown only as far as the ids that
// code has seen (so a tick's row is found from its id alone, not through its entry), and the
// derived bars likewise. Other ids keep a row per tick code they have seen (with the bar beside
// the OHLCVC row) and an entry once they are announced, each in a hash table of its own.
class DeltaState {
 public:
  static constexpr std::uint32_t kDenseIds = 1u << 17;

  // Decodes one payload of a tick code (21 to 24) into the absolute values of its row. Nothing
  // for an empty payload, a row without values or a marker row (then `marker()` is set).
  std::optional<DecodedTick> decode_tick(std::uint8_t code, std::span<const std::uint8_t> payload);
  // The same for a code known where it is called: inline, the row's length a constant. A delta
  // row of an id below the dense bound is applied here; a first row, or an id past the bound,
  // goes through `decode_other`.
  template <std::uint8_t Code>
    requires(is_tick_code(Code))
  std::optional<DecodedTick> decode_tick(std::span<const std::uint8_t> payload) {
    constexpr std::size_t k = Code - kFirstTickCode;
    constexpr std::size_t n = kValuesOf[k];
    marker_ = false;
    if (payload.empty()) return std::nullopt;
    // The id and the row's values. A delta needs only the fields the row has, which the reader
    // always writes.
    std::int32_t raw[n + 1];
    vexa::codec::fit::FitReader reader{payload};
    const std::size_t c = reader.read_changes(std::span<std::int32_t>(raw, n + 1));
    if (reader.marker) {
      marker_ = true;
      return std::nullopt;
    }
    if (c == 0) return std::nullopt;
    const auto u = static_cast<std::uint32_t>(raw[0]);
    // A trade may fold into the id's bar, found from the id alone too: its load starts here.
    if constexpr (Code == 22) {
      if (u < accumulators_.size()) __builtin_prefetch(&accumulators_[u], 1);
    }
    if (u >= dense_.size() || dense_[u].first_count[k] == 0) return decode_other<Code>(payload, raw, c);
    // A dense id's row is found from the id alone (its load need not wait for the entry's).
    DenseEntry& e = dense_[u];
    std::int32_t* const last = rows_[k].data() + std::size_t{u} * n;
    add_delta(last, raw + 1, std::min(n, c - 1));
    return DecodedTick{raw[0], std::size_t{e.first_count[k]} - 1u, {last, n}, &e};
  }

  // Forgets every pair and accumulator (the next row of each pair is absolute) and gives their
  // storage back; keeps the market-close instant. The entries that hold a contract stay until
  // the contract table clears them.
  void clear();

  bool marker() const noexcept { return marker_; }
  std::optional<framing::MonoClock::time_point> closed_at;

  // The derived bar of an OHLCVC tick's contract, made when absent.
  accumulator::OhlcvcAccumulator& accumulator(const DecodedTick& t);
  // The derived bar of the tick's contract, if one was made (an id past the dense bound has
  // one once it has an OHLCVC row).
  accumulator::OhlcvcAccumulator* find_accumulator(const DecodedTick& t) noexcept {
    const auto u = static_cast<std::uint32_t>(t.contract_id);
    if (u < kDenseIds) return u < accumulators_.size() ? &accumulators_[u] : nullptr;
    auto* row = std::get<kTickCodes - 1>(sparse_rows_).find(u);
    return row != nullptr ? &row->bar : nullptr;
  }

  // The entry of an id, made when absent; the entry there is, or none.
  IdEntry& entry(std::int32_t id);
  IdEntry* find_entry(std::int32_t id) noexcept {
    const auto u = static_cast<std::uint32_t>(id);
    if (u < dense_.size()) return &dense_[u];
    return u < kDenseIds ? nullptr : sparse_entries_.find(u);
  }
  const IdEntry* find_entry(std::int32_t id) const noexcept { return const_cast<DeltaState*>(this)->find_entry(id); }
  // Calls f on every entry there is.
  template <class F>
  void for_each_entry(F&& f) {
    for (IdEntry& e : dense_) f(e);
    sparse_entries_.for_each([&](std::uint32_t, IdEntry& e) { f(e); });
  }
  // Gives the entries' storage back once none of them holds anything.
  void drop_empty_entries();

  // The bytes the tables hold, rows, bars and entries.
  std::size_t held_bytes() const noexcept;

 private:
  struct DenseEntry : IdEntry {
    // Per tick code: 1 + the number of values the pair's first row carried; 0 while the pair
    // has no row.
    std::uint16_t first_count[kTickCodes] = {};
  };
  // The row of a pair of an id past the dense bound, and how many values its first row carried.
  template <std::size_t N>
  struct SparseRow {
    std::uint16_t first_count = 0;
    std::int32_t values[N] = {};
  };
  // An OHLCVC row of such an id, and the bar derived from it and the trades after it.
  struct SparseBarRow : SparseRow<kValuesOf[kTickCodes - 1]> {
    accumulator::OhlcvcAccumulator bar;
  };
  template <std::size_t K>
  using SparseEntry = std::conditional_t<K == kTickCodes - 1, SparseBarRow, SparseRow<kValuesOf[K]>>;

  // A delta: the values present add to the previous row (wrapping at 32 bits); the ones left
  // out keep their previous value.
  static void add_delta(std::int32_t* last, const std::int32_t* delta, std::size_t present) noexcept {
    for (std::size_t i = 0; i < present; ++i) {
      last[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(last[i]) + static_cast<std::uint32_t>(delta[i]));
    }
  }
  // The row of an id past the dense bound, or the first row of a pair: `raw` and `c` are what
  // the reader wrote and returned for the payload.
  template <std::uint8_t Code>
  std::optional<DecodedTick> decode_other(std::span<const std::uint8_t> payload, const std::int32_t* raw,
                                          std::size_t c);

  // Blocks of common/pages.h once large: a clear gives them back (to the blocks' cache, and
  // from there to the system once they stay unused).
  common::pages::Vector<DenseEntry> dense_;
  common::pages::Vector<std::int32_t> rows_[kTickCodes];
  common::pages::Vector<accumulator::OhlcvcAccumulator> accumulators_;
  std::tuple<FlatMap<SparseEntry<0>>, FlatMap<SparseEntry<1>>, FlatMap<SparseEntry<2>>, FlatMap<SparseEntry<3>>>
      sparse_rows_;
  FlatMap<IdEntry> sparse_entries_;
  // The entry of every id past the dense bound that has none: it holds no contract.
  IdEntry unannounced_;
  bool marker_ = false;
};

}  // namespace quotarch::strevo::delta
