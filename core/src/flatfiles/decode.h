#pragma once

// Data blocks of a flat-file blob: FIT rows of n integers, the first absolute and every later
// one a difference from the row before. Rows that carry k < n fields repeat the previous row
// for the columns after k. Every block starts afresh.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/pages.h"

namespace quotarch::flatfiles::decode {

// Decoded rows of one block, kept as one flat array of rows() x columns() values and reused for
// every block of a blob.
class RowBuffer {
 public:
  explicit RowBuffer(std::size_t reserve_rows = 1024) : reserve_rows_(reserve_rows) {}

  std::size_t columns() const noexcept { return n_; }
  std::size_t rows() const noexcept { return n_ == 0 ? 0 : values_.size() / n_; }
  std::span<const std::int32_t> row(std::size_t i) const noexcept {
    return {values_.data() + i * n_, n_};
  }

 private:
  friend void decode_block(std::span<const std::uint8_t>, std::size_t, RowBuffer&);
  common::pages::Array<std::int32_t> values_;  // the largest block's rows, freed with the buffer
  std::vector<std::int32_t> prev_, cur_;
  std::size_t n_ = 0;
  std::size_t reserve_rows_;
};

// Fills `rows` with the absolute rows of `block`; never fails. Marker rows and rows that carry
// no field are skipped; differences add with 32-bit wrap-around.
void decode_block(std::span<const std::uint8_t> block, std::size_t n, RowBuffer& rows);

}  // namespace quotarch::flatfiles::decode

namespace quotarch::flatfiles {
using decode::decode_block;
using decode::RowBuffer;
}  // namespace quotarch::flatfiles
