/*
 * Feeds hand-made bytes to FitReader and checks the field count, the output, the position and the
 * marker flag after each row. Bytes are read as two nibbles, high one first: digits build a number
 * and the other nibbles separate, negate, zero-fill or end. The table-driven suite starts a fresh
 * reader for each case, while the later tests reuse a reader to show what carries over between
 * calls. Output slots are prefilled with a sentinel wherever an unwanted write must be noticed.
 */
#include "vexa/codec/fit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vexa::codec::fit {
namespace {

constexpr std::int32_t kSentinel = 0x5EAD;  // marks elements a read must not touch
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct RowCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Counts fields by position, including the zeros that a fill skips over, so it can exceed the
  // number of fields spelled out in the bytes.
  std::size_t want_count;
  std::vector<std::optional<std::int32_t>> want_out;  // nullopt: still the sentinel
  std::size_t want_pos;
  bool want_marker = false;
};

class FitRow : public testing::TestWithParam<RowCase> {};

TEST_P(FitRow, ReadsOneRow) {
  const RowCase& c = GetParam();
  FitReader reader{c.bytes};
  // Eight slots are more than any case fills, so a write past the last expected field replaces a
  // sentinel and shows up.
  std::vector<std::int32_t> out(8, kSentinel);
  EXPECT_EQ(reader.read_changes(out), c.want_count);
  EXPECT_EQ(reader.pos, c.want_pos);
  EXPECT_EQ(reader.marker, c.want_marker);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Slots past the end of want_out are held to the sentinel as well, so a case lists only the
    // fields it expects.
    const std::int32_t want = i < c.want_out.size() && c.want_out[i] ? *c.want_out[i] : kSentinel;
    EXPECT_EQ(out[i], want) << "index " << i;
  }
}

// Nibble B ends a field, C ends it and moves to index 5, D ends the row, and E negates the field
// wherever it stands in it. In ZeroFillJumpsToFive, 1B 2C 3D stores 1 and 2, zeros indexes 2 to 4
// and puts 3 at index 5. When index 5 is already written, C returns to it, so 7 replaces 6. Digits
// after the tenth are dropped before the clamp to 32 bits. At the end of data a field counts only
// if it has begun, and a lone E is enough to begin one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitRow,
    testing::Values(RowCase{"EmptyTrailingByte", {0x12, 0x3B, 0xD0}, 2, {123, 0}, 3},
                    RowCase{"TwoFields", {0x12, 0xB3, 0x4D}, 2, {12, 34}, 3},
                    RowCase{"Negative", {0xE1, 0x2B, 0x5D}, 2, {-12, 5}, 3},
                    RowCase{"NegativeFlagAfterDigits", {0x1E, 0x2D}, 1, {-12}, 2},
                    RowCase{"ZeroFillJumpsToFive", {0x1B, 0x2C, 0x3D}, 6, {1, 2, 0, 0, 0, 3}, 3},
                    RowCase{"LateZeroFillRewritesFive",
                            {0x1B, 0x2B, 0x3B, 0x4B, 0x5B, 0x6C, 0x7D},
                            6,
                            {1, 2, 3, 4, 5, 7},
                            7},
                    RowCase{"ZeroFillAtEnd", {0x1C}, 5, {1, 0, 0, 0, 0}, 1},
                    RowCase{"ZeroFillThenEmptyField", {0x1C, 0xD0}, 6, {1, 0, 0, 0, 0, 0}, 2},
                    RowCase{"IgnoredNibbles", {0x1A, 0xF2, 0xB3, 0xD0}, 2, {12, 3}, 4},
                    RowCase{"ElevenDigitsDropped",
                            {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xBD},
                            2,
                            {1234567890, 0},
                            7},
                    RowCase{"ClampHigh", {0x99, 0x99, 0x99, 0x99, 0x99, 0xBD}, 2, {kMax, 0}, 6},
                    RowCase{
                        "ClampLow", {0xE9, 0x99, 0x99, 0x99, 0x99, 0x9B, 0xD0}, 2, {kMin, 0}, 7},
                    RowCase{"EndOfDataNegativeField", {0x1E}, 1, {-1}, 1},
                    RowCase{"EndOfDataNoTrailingEmptyField", {0x1B}, 1, {1}, 1},
                    RowCase{"EndOfDataOnlyNegativeFlag", {0x1B, 0xEA}, 2, {1, 0}, 2},
                    RowCase{"OnlyEndOfRow", {0xD0}, 1, {0}, 1},
                    RowCase{"LowNibbleAfterEndDropped", {0xD1, 0x2D}, 1, {0}, 1},
                    RowCase{"Marker", {0xCE, 0x12, 0x34, 0xD0, 0x56, 0xBD}, 0, {}, 4, true},
                    RowCase{"MarkerEndInLowNibble", {0xCE, 0x1D, 0x22}, 0, {}, 2, true},
                    RowCase{"MarkerToEndOfData", {0xCE, 0x11, 0x22}, 0, {}, 3, true},
                    RowCase{"MarkerAlone", {0xCE}, 0, {}, 1, true}),
    [](const testing::TestParamInfo<RowCase>& p) { return p.param.name; });

TEST(FitReader, ConsecutiveRowsAdvancePos) {
  // Four rows in six bytes: D, 2D, the marker row CE D0, then 3B 4D. Rows start on whole bytes.
  const std::vector<std::uint8_t> bytes = {0xD1, 0x2D, 0xCE, 0xD0, 0x3B, 0x4D};
  FitReader reader{bytes};
  std::int32_t out[2] = {};
  EXPECT_EQ(reader.read_changes(out), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(reader.pos, 1u);
  // The low nibble 1 went with the first byte: the next row is "2".
  EXPECT_EQ(reader.read_changes(out), 1u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(reader.read_changes(out), 0u);
  EXPECT_TRUE(reader.marker);
  EXPECT_EQ(reader.read_changes(out), 2u);
  // The marker describes only the latest row, so an ordinary row has to reset it.
  EXPECT_FALSE(reader.marker);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(reader.pos, bytes.size());
}

TEST(FitReader, FieldsBeyondTheOutputAreCountedNotWritten) {
  const std::vector<std::uint8_t> bytes = {0x1B, 0x2B, 0x3D};
  std::int32_t one[2] = {kSentinel, kSentinel};
  FitReader reader{bytes};
  // The span covers one of the two slots, so the second one guards the memory just past the
  // output. The return value 3 still tells the caller how many fields the row held.
  EXPECT_EQ(reader.read_changes(std::span<std::int32_t>(one, 1)), 3u);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(one[1], kSentinel);

  const std::vector<std::uint8_t> two = {0x1B, 0x2D};
  FitReader empty_out{two};
  // With no output at all, the row is still consumed, which leaves pos at the start of the next
  // one.
  EXPECT_EQ(empty_out.read_changes({}), 2u);
  EXPECT_EQ(empty_out.pos, 2u);

  // Zero-fill stops at the end of a short output too.
  const std::vector<std::uint8_t> fill = {0x1C, 0x9D};
  std::int32_t three[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  FitReader filler{fill};
  // 1 goes to index 0, the fill covers indexes 1 to 4 and 9 lands at index 5, which makes six
  // fields although only three fit.
  EXPECT_EQ(filler.read_changes(std::span<std::int32_t>(three, 3)), 6u);
  EXPECT_EQ(three[0], 1);
  EXPECT_EQ(three[1], 0);
  EXPECT_EQ(three[2], 0);
  EXPECT_EQ(three[3], kSentinel);
}

TEST(FitReader, NothingLeftReturnsZeroAndClearsTheMarker) {
  const std::vector<std::uint8_t> bytes = {0xCE, 0xD0};
  FitReader reader{bytes};
  std::int32_t out[1] = {kSentinel};
  EXPECT_EQ(reader.read_changes(out), 0u);
  EXPECT_TRUE(reader.marker);
  // The same 0 comes back for a marker row and for exhausted data; the marker flag is what tells
  // them apart.
  EXPECT_EQ(reader.read_changes(out), 0u);
  EXPECT_FALSE(reader.marker);
  EXPECT_EQ(reader.pos, 2u);
  EXPECT_EQ(out[0], kSentinel);

  // A start position beyond the two bytes is treated as exhausted data and left unchanged.
  FitReader past_end{bytes, 7};
  EXPECT_EQ(past_end.read_changes(out), 0u);
  EXPECT_EQ(past_end.pos, 7u);
}

}  // namespace
}  // namespace vexa::codec::fit
