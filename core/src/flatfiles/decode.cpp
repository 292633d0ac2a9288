/*
 * Undoes the row differences of one block: each row is read as changes, added to the last kept row
 * and appended to the flat array of the buffer.
 */
#include "flatfiles/decode.h"

#include <algorithm>

#include "vexa/codec/fit.h"

namespace quotarch::flatfiles::decode {

void decode_block(std::span<const std::uint8_t> block, std::size_t n, RowBuffer& rows) {
  rows.values_.clear();
  rows.n_ = n;
  if (block.empty() || n == 0) return;
  if (rows.values_.capacity() == 0) rows.values_.reserve(rows.reserve_rows_ * n);
  rows.prev_.assign(n, 0);
  rows.cur_.resize(n);
  auto& prev = rows.prev_;
  auto& cur = rows.cur_;

  vexa::codec::fit::FitReader reader{block};
  bool first = true;
  while (reader.pos < block.size()) {
    std::fill(cur.begin(), cur.end(), 0);
    const std::size_t k = reader.read_changes(cur);
    // Skipped before prev is touched, so the next row still adds to the last kept one.
    if (k == 0 || reader.marker) continue;
    if (!first) {
      const std::size_t carried = std::min(n, k);
      for (std::size_t i = 0; i < carried; ++i) {
        cur[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur[i]) +
                                           static_cast<std::uint32_t>(prev[i]));
      }
      // With n = 3, a row 10 20 30 followed by the two changes 1 -5 gives 11 15 30.
      for (std::size_t i = carried; i < n; ++i) cur[i] = prev[i];
    }
    first = false;
    prev = cur;
    rows.values_.append(cur);
  }
}

}  // namespace quotarch::flatfiles::decode
