#include "strevo/delta/delta.h"

#include <algorithm>

#include "vexa/codec/fit.h"

namespace quotarch::strevo::delta {

std::optional<DecodedTick> DeltaState::decode_tick(std::uint8_t code,
                                                   std::span<const std::uint8_t> payload,
                                                   std::size_t n, Row& out) {
  marker_ = false;
  if (payload.empty()) return std::nullopt;
  n = std::min(n, kMaxValues);
  if (scratch_.size() < n + 1) scratch_.resize(n + 1, 0);
  std::fill_n(scratch_.begin(), n + 1, 0);

  vexa::codec::fit::FitReader reader{payload};
  const std::size_t c = reader.read_changes(std::span<std::int32_t>(scratch_.data(), n + 1));
  if (reader.marker) {
    marker_ = true;
    return std::nullopt;
  }
  if (c == 0) return std::nullopt;

  const std::int32_t id = scratch_[0];
  std::copy_n(scratch_.begin() + 1, n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
  const std::size_t d = c - 1;

  const std::uint64_t key = pair_key(code, id);
  auto [last, inserted] = last_.try_emplace(key);
  if (!inserted) {
    const std::size_t present = std::min(n, d);
    for (std::size_t i = 0; i < present; ++i) {
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[i]) +
                                         static_cast<std::uint32_t>((*last)[i]));
    }
    for (std::size_t i = present; i < n; ++i) out[i] = (*last)[i];
  } else {
    first_counts_[key] = static_cast<std::uint32_t>(d);
  }
  *last = out;
  const std::uint32_t* first = first_counts_.find(key);
  return DecodedTick{id, first != nullptr ? std::size_t{*first} : n};
}

void DeltaState::clear() {
  last_.clear();
  accumulators_.clear();
  first_counts_.clear();
  marker_ = false;
}

}  // namespace quotarch::strevo::delta
