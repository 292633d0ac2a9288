#include "strevo/delta/delta.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "vexa/codec/fit.h"

namespace quotarch::strevo::delta {

IdEntry& IdTable::grow_to(std::uint32_t u) {
  if (u < kDenseIds) {
    dense_.resize(std::max<std::size_t>(64, std::bit_ceil(std::size_t{u} + 1)));
    return dense_[u];
  }
  return sparse_[u];
}

void IdTable::drop_empty_sparse() {
  bool any = false;
  sparse_.for_each([&](std::uint64_t, IdEntry& e) { any = any || e.contract != nullptr || e.holds_delta(); });
  if (!any) sparse_.clear();
}

std::optional<DecodedTick> DeltaState::decode_tick(std::uint8_t code,
                                                   std::span<const std::uint8_t> payload) {
  marker_ = false;
  if (payload.empty() || !is_tick_code(code)) return std::nullopt;
  const std::size_t k = code - kFirstTickCode;
  const std::size_t n = kValuesOf[k];

  // The id and the row's values; the reader writes only the fields the row has.
  std::int32_t raw[kMaxValues + 1];
  std::fill_n(raw, n + 1, 0);
  vexa::codec::fit::FitReader reader{payload};
  const std::size_t c = reader.read_changes(std::span<std::int32_t>(raw, n + 1));
  if (reader.marker) {
    marker_ = true;
    return std::nullopt;
  }
  if (c == 0) return std::nullopt;

  const std::int32_t id = raw[0];
  const std::size_t d = c - 1;
  IdEntry& e = ids_.get(id);
  std::vector<std::int32_t>& pool = rows_[k];
  std::int32_t* last;
  if (e.row[k] != 0) {
    // A delta: the values present add to the previous row (wrapping at 32 bits); the ones left
    // out keep their previous value.
    last = pool.data() + std::size_t{e.row[k] - 1} * n;
    const std::size_t present = std::min(n, d);
    for (std::size_t i = 0; i < present; ++i) {
      last[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(last[i]) +
                                          static_cast<std::uint32_t>(raw[i + 1]));
    }
  } else {
    // The first row of the pair: absolute.
    const std::size_t at = pool.size();
    pool.insert(pool.end(), raw + 1, raw + 1 + n);
    e.row[k] = static_cast<std::uint32_t>(at / n + 1);
    e.first_count[k] = static_cast<std::uint32_t>(std::min<std::size_t>(d, std::numeric_limits<std::uint32_t>::max()));
    last = pool.data() + at;
  }
  return DecodedTick{id, e.first_count[k], {last, n}, &e};
}

void DeltaState::clear() {
  ids_.for_each([](IdEntry& e) {
    const auto* contract = e.contract;
    e = IdEntry{};
    e.contract = contract;
  });
  ids_.drop_empty_sparse();
  for (auto& pool : rows_) pool.clear();
  accumulators_.clear();
  marker_ = false;
}

}  // namespace quotarch::strevo::delta
