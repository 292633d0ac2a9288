/*
 * Handles the slower paths behind the inline tick decoding: the first row of each pair, ids past
 * the dense bound, table growth, and giving storage back. A first row is stored as absolute values
 * and its count recorded; later rows add to it in place. Growing a dense vector can move its
 * elements, so pointers into a table are taken only after it has been grown.
 */
#include "strevo/delta/delta.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quotarch::strevo::delta {

namespace {

// Room for index u in a dense vector of `per` elements an index: the next power of two.
template <class T>
void cover(common::pages::Vector<T>& v, std::uint32_t u, std::size_t per) {
  // Id 100 with 11 values an index gives bit_ceil(101) = 128 rows, so 1408 elements; ids below 64
  // share the minimum of 64 rows.
  const std::size_t want = std::max<std::size_t>(64, std::bit_ceil(std::size_t{u} + 1)) * per;
  if (v.size() < want) v.resize(want);
}

template <class T>
void release(common::pages::Vector<T>& v) noexcept {
  // Swapping with an empty temporary frees the block, where clear() would keep the capacity.
  common::pages::Vector<T>().swap(v);
}

template <class T>
std::size_t bytes_of(const common::pages::Vector<T>& v) noexcept {
  return v.capacity() * sizeof(T);
}

}  // namespace

IdEntry& DeltaState::entry(std::int32_t id) {
  // A negative id turns into a large unsigned value, so it fails both dense tests and lands in the
  // hash table.
  const auto u = static_cast<std::uint32_t>(id);
  if (u < dense_.size()) return dense_[u];
  if (u < kDenseIds) {
    cover(dense_, u, 1);
    return dense_[u];
  }
  return sparse_entries_[u];
}

accumulator::OhlcvcAccumulator& DeltaState::accumulator(const DecodedTick& t) {
  const auto u = static_cast<std::uint32_t>(t.contract_id);
  // Needs a code 24 tick here: ticks of the other codes carry a null bar for these ids.
  if (u >= kDenseIds) return *t.bar;  // beside its row
  if (u >= accumulators_.size()) cover(accumulators_, u, 1);
  return accumulators_[u];
}

void DeltaState::drop_empty_entries() {
  // A nonzero first count also keeps the vector: without it, the pair's next delta would be taken
  // for an absolute row.
  const bool dense_held = std::any_of(dense_.begin(), dense_.end(), [](const DenseEntry& e) {
    return e.contract != nullptr ||
           std::any_of(std::begin(e.first_count), std::end(e.first_count), [](auto c) { return c != 0; });
  });
  if (!dense_held) release(dense_);
  bool sparse_held = false;
  // Only contracts matter here, since sparse rows keep their first counts in their own tables.
  sparse_entries_.for_each([&](std::uint32_t, const IdEntry& e) { sparse_held = sparse_held || e.contract != nullptr; });
  if (!sparse_held) sparse_entries_.clear();
}

std::size_t DeltaState::held_bytes() const noexcept {
  std::size_t n = bytes_of(dense_) + bytes_of(accumulators_) + sparse_entries_.bytes();
  for (const auto& rows : rows_) n += bytes_of(rows);
  std::apply([&](const auto&... maps) { ((n += maps.bytes()), ...); }, sparse_rows_);
  return n;
}

std::optional<DecodedTick> DeltaState::decode_tick(std::uint8_t code,
                                                   std::span<const std::uint8_t> payload) {
  switch (code) {
    case 21:
      return decode_tick<21>(payload);
    case 22:
      return decode_tick<22>(payload);
    case 23:
      return decode_tick<23>(payload);
    case 24:
      return decode_tick<24>(payload);
    default:
      // The typed overloads reset the marker themselves; this keeps an earlier marker row from
      // still showing after another code.
      marker_ = false;
      return std::nullopt;
  }
}

template <std::uint8_t Code>
std::optional<DecodedTick> DeltaState::decode_other(std::span<const std::uint8_t> payload, const std::int32_t* raw,
                                                    std::size_t c) {
  constexpr std::size_t k = Code - kFirstTickCode;
  constexpr std::size_t n = kValuesOf[k];
  const std::int32_t id = raw[0];
  const auto u = static_cast<std::uint32_t>(id);
  const std::size_t d = c - 1;
  std::int32_t* last;
  std::size_t n_data;
  IdEntry* e;
  accumulator::OhlcvcAccumulator* bar = nullptr;
  if (u < kDenseIds) {
    // Only the first row of a dense pair comes here.
    cover(dense_, u, 1);
    // Rows are grown before the count becomes nonzero, because the inline path indexes them
    // unchecked once it sees that count.
    cover(rows_[k], u, n);
    DenseEntry& de = dense_[u];
    // Stored plus one so that a row with only an id (d = 0) still marks the pair as seen; 5 values
    // are stored as 6. The cap keeps the sum within 16 bits.
    de.first_count[k] = static_cast<std::uint16_t>(std::min<std::size_t>(d, 0xFFFE) + 1);
    last = rows_[k].data() + std::size_t{u} * n;
    n_data = std::size_t{de.first_count[k]} - 1u;
    e = &de;
  } else {
    const auto [row, inserted] = std::get<k>(sparse_rows_).try_emplace(u);
    // No offset is needed, as the presence of the row already says the pair was seen.
    if (inserted) row->first_count = static_cast<std::uint16_t>(std::min<std::size_t>(d, 0xFFFE));
    last = row->values;
    n_data = row->first_count;
    if constexpr (std::is_same_v<SparseEntry<k>, SparseBarRow>) bar = &row->bar;
    IdEntry* found = sparse_entries_.find(u);
    // This fallback entry is shared by all such ids, so a contract must never be written through
    // it.
    e = found != nullptr ? found : &unannounced_;
    if (!inserted) {
      // Only the fields present in the payload were written to `raw`, so the count must not run
      // past them.
      add_delta(last, raw + 1, std::min(n, d));
      return DecodedTick{id, n_data, {last, n}, e, bar};
    }
  }
  // The first row of the pair, absolute: the payload is read again into zeros, as what the row
  // leaves out is 0.
  std::int32_t first[n + 1] = {};
  vexa::codec::fit::FitReader{payload}.read_changes(std::span<std::int32_t>(first, n + 1));
  std::copy_n(first + 1, n, last);
  return DecodedTick{id, n_data, {last, n}, e, bar};
}

// The inline decoder in the header calls these from other translation units, which cannot see the
// template's body.
template std::optional<DecodedTick> DeltaState::decode_other<21>(std::span<const std::uint8_t>, const std::int32_t*,
                                                                 std::size_t);
template std::optional<DecodedTick> DeltaState::decode_other<22>(std::span<const std::uint8_t>, const std::int32_t*,
                                                                 std::size_t);
template std::optional<DecodedTick> DeltaState::decode_other<23>(std::span<const std::uint8_t>, const std::int32_t*,
                                                                 std::size_t);
template std::optional<DecodedTick> DeltaState::decode_other<24>(std::span<const std::uint8_t>, const std::int32_t*,
                                                                 std::size_t);

void DeltaState::clear() {
  // Counts must be zeroed along with releasing the rows, or the inline path would index freed
  // storage.
  for (DenseEntry& e : dense_) std::fill(std::begin(e.first_count), std::end(e.first_count), 0);
  for (auto& rows : rows_) release(rows);
  release(accumulators_);
  std::apply([](auto&... maps) { (maps.clear(), ...); }, sparse_rows_);
  // Comes after the counts are zeroed, since any left over would keep the dense entries allocated.
  drop_empty_entries();
  marker_ = false;
}

}  // namespace quotarch::strevo::delta
