#include "strevo/delta/delta.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quotarch::strevo::delta {

namespace {

// Room for index u in a dense vector of `per` elements an index: the next power of two.
template <class T>
void cover(std::vector<T>& v, std::uint32_t u, std::size_t per) {
  const std::size_t want = std::max<std::size_t>(64, std::bit_ceil(std::size_t{u} + 1)) * per;
  if (v.size() < want) v.resize(want);
}

}  // namespace

IdEntry& DeltaState::entry(std::int32_t id) {
  const auto u = static_cast<std::uint32_t>(id);
  if (u < dense_.size()) return dense_[u];
  if (u < kDenseIds) {
    cover(dense_, u, 1);
    return dense_[u];
  }
  return sparse_[u];
}

accumulator::OhlcvcAccumulator& DeltaState::accumulator(const DecodedTick& t) {
  const auto u = static_cast<std::uint32_t>(t.contract_id);
  if (u >= kDenseIds) return static_cast<SparseEntry*>(t.entry)->accumulator;
  if (u >= accumulators_.size()) cover(accumulators_, u, 1);
  return accumulators_[u];
}

void DeltaState::drop_empty_sparse() {
  bool any = false;
  sparse_.for_each([&](std::uint64_t, SparseEntry& e) {
    any = any || e.contract != nullptr || e.placeholder != nullptr || e.accumulator.initialised ||
          std::any_of(std::begin(e.first_count), std::end(e.first_count), [](auto c) { return c != 0; });
  });
  if (!any) sparse_.clear();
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
      marker_ = false;
      return std::nullopt;
  }
}

std::optional<DecodedTick> DeltaState::decode_other(std::size_t k, std::size_t n,
                                                    std::span<const std::uint8_t> payload,
                                                    const std::int32_t* raw, std::size_t c) {
  const std::int32_t id = raw[0];
  const auto u = static_cast<std::uint32_t>(id);
  const std::size_t d = c - 1;
  IdEntry& e = entry(id);
  auto row = [&] {
    return u < kDenseIds ? rows_[k].data() + std::size_t{u} * n : static_cast<SparseEntry&>(e).rows[k].data();
  };
  std::int32_t* last;
  if (e.first_count[k] != 0) {
    last = row();
    add_delta(last, raw + 1, std::min(n, d));
  } else {
    // The first row of the pair, absolute: the payload is read again into zeros, as what the
    // row leaves out is 0.
    std::int32_t first[kMaxValues + 1] = {};
    vexa::codec::fit::FitReader{payload}.read_changes(std::span<std::int32_t>(first, n + 1));
    if (u < kDenseIds) cover(rows_[k], u, n);
    last = row();
    std::copy_n(first + 1, n, last);
    e.first_count[k] = static_cast<std::uint16_t>(std::min<std::size_t>(d, 0xFFFE) + 1);
  }
  return DecodedTick{id, std::size_t{e.first_count[k]} - 1u, {last, n}, &e};
}

void DeltaState::clear() {
  for_each_entry([](IdEntry& e) { std::fill(std::begin(e.first_count), std::end(e.first_count), 0); });
  std::fill(accumulators_.begin(), accumulators_.end(), accumulator::OhlcvcAccumulator{});
  sparse_.for_each([](std::uint64_t, SparseEntry& e) { e.accumulator = {}; });
  drop_empty_sparse();
  marker_ = false;
}

}  // namespace quotarch::strevo::delta
