// Every output of a decode, byte for byte against the outputs recorded in golden/outputs.txt:
// CSV, JSON lines, the rows in memory and their Arrow batch, over random blobs of every
// security type, every column type, every price type, first and delta rows, marker rows, rows
// longer and shorter than the header, extreme values and roots that need escaping.
//
// QUOTARCH_GOLDEN_WRITE=1 records the outputs afresh into the source tree (only for a change
// that is meant to change them).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blob_builder.h"
#include "error/text.h"
#include "flatfiles/arrow.h"
#include "flatfiles/decoded.h"
#include "messages.h"
#include "temp_dir.h"

namespace quotarch::flatfiles {
namespace {

using testing::BlobBuilder;
using testing::Bytes;
using testing::message_of;
using testing::option_record;
using testing::read_text;
using testing::stock_record;
using testing::TempDir;
using testing::write_bytes;

namespace qa = quotarch::arrow;

const std::filesystem::path kGolden =
    std::filesystem::path(QUOTARCH_SOURCE_DIR) / "core/tests/flatfiles/golden/outputs.txt";

// mt19937's numbers are fixed by the standard; `% k` keeps them so on every platform.
struct Random {
  // The order of the draws is part of the recorded data. One call to g() more, fewer or moved
  // shifts the later numbers of a case and so changes its blob.
  std::mt19937 g;
  explicit Random(std::uint32_t seed) : g(seed) {}
  std::uint32_t below(std::uint32_t k) { return g() % k; }
  bool one_in(std::uint32_t k) { return below(k) == 0; }
  // Half of the draws land in -100000 to 1899999. The other half is split evenly between the
  // minimum, the maximum, one of -1, 0 and 1, and an arbitrary 32-bit value.
  std::int32_t value() {
    switch (below(8)) {
      case 0: return INT32_MIN;
      case 1: return INT32_MAX;
      case 2: return static_cast<std::int32_t>(below(3)) - 1;
      case 3: return static_cast<std::int32_t>(g());
      default: return static_cast<std::int32_t>(below(2'000'000)) - 100'000;
    }
  }
};

// Packs two nibbles to a byte, the high one first, and fills an odd count with a zero: {1, 2, 0xD}
// becomes 12 D0.
void put_nibbles(Bytes& out, const std::vector<std::uint8_t>& nibbles) {
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    const std::uint8_t lo = i + 1 < nibbles.size() ? nibbles[i + 1] : 0;
    out.push_back(static_cast<std::uint8_t>((nibbles[i] << 4) | lo));
  }
}

// Writes each decimal digit as a nibble, with 0xB between fields, 0xE before a negative one and
// 0xD at the end of the row: {12, -3} gives the nibbles 1 2 B E 3 D, so the bytes 12 BE 3D.
void put_fit_row(Bytes& out, const std::vector<std::int64_t>& values) {
  std::vector<std::uint8_t> nibbles;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) nibbles.push_back(0xB);
    std::int64_t v = values[i];
    if (v < 0) {
      nibbles.push_back(0xE);
      // In 64 bits the magnitude of INT32_MIN, 2147483648, can be held; in 32 bits this negation
      // would overflow.
      v = -v;
    }
    for (char c : std::to_string(v)) nibbles.push_back(static_cast<std::uint8_t>(c - '0'));
  }
  nibbles.push_back(0xD);
  put_nibbles(out, nibbles);
}

// Reduces modulo 2^32, so that a difference between extremes still fits a field. From INT32_MAX to
// INT32_MIN it is -4294967295, which becomes 1, and adding 1 with wraparound leads back to
// INT32_MIN.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Every known code, a few unknown ones.
const std::int32_t kCodes[] = {0,   1,   2,   5,   101, 102, 103, 104, 105, 106, 107, 108,
                               111, 112, 113, 114, 121, 131, 132, 133, 134, 135, 136, 137,
                               138, 139, 141, 142, 191, 192, 193, 194, 195, 201, 202, 203,
                               204, 205, 241, 242, 243, 244, 3,   300, -7};
const char* const kRoots[] = {"SPY", "SPXW", "AAPL", "", "Q\"\\", "\xc3\xa9\xe2\x82\xac",
                              "A\x01\tB\n", "BRK.B"};

struct Case {
  SecType sec;
  Bytes blob;
};

// One blob: its columns, entries and blocks drawn from `seed`. `bad_price_type` puts 20 or -1
// in the price-type column of one later row.
Case make_case(std::uint32_t seed, bool bad_price_type) {
  Random r(seed);
  // Consecutive seeds cycle through the values 0, 1 and 2, so the 28 cases use each of them at
  // least nine times.
  const SecType sec = static_cast<SecType>(seed % 3);
  std::vector<std::int32_t> codes;
  if (seed == 0) {
    codes = {1, 101, 102, 103, 104, 105, 106, 107, 108, 4, 0};  // a quote day
  } else {
    const std::size_t n = 1 + r.below(14);
    for (std::size_t i = 0; i < n; ++i) codes.push_back(kCodes[r.below(std::size(kCodes))]);
    // kCodes holds no 4, so in a drawn header the price-type column comes only from here. About
    // one case in five goes without it, unless a bad price type is wanted, and some get a second
    // one.
    if (bad_price_type || !r.one_in(5)) {
      codes.insert(codes.begin() + r.below(static_cast<std::uint32_t>(codes.size() + 1)), 4);
      if (r.one_in(6)) codes.insert(codes.begin() + r.below(static_cast<std::uint32_t>(codes.size() + 1)), 4);
    }
    if (bad_price_type) codes.push_back(103);
  }
  // Without a code 4, pt stays at codes.size(), an index that no column has, and all columns get
  // plain values. With two of them the first counts and the second is filled like an ordinary
  // column.
  std::size_t pt = codes.size();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == 4) {
      pt = i;
      break;
    }
  }
  const std::size_t n = codes.size();
  BlobBuilder b(codes);
  const std::size_t entries = 1 + r.below(4);
  for (std::size_t e = 0; e < entries; ++e) {
    const std::string root = kRoots[r.below(std::size(kRoots))];
    const std::int32_t strike = r.one_in(4) ? r.value() : static_cast<std::int32_t>(r.below(900'000));
    const Bytes record = sec == SecType::STOCK
                             ? stock_record(root)
                             : option_record(root, 20240419 + static_cast<std::int32_t>(r.below(9)),
                                             r.one_in(2) ? 'C' : 'P', strike);
    Bytes block;
    // The absolute values of the last data row, against which the next row's differences are
    // taken. A marker row leaves them alone.
    std::vector<std::int32_t> prev(n, 0);
    const std::size_t rows = 1 + r.below(6);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i > 0 && r.one_in(7)) put_nibbles(block, {0xC, 0xE, 0x1, 0xD});  // a marker row
      // k fields: fewer than n carry the rest over; more than n add fields nobody reads.
      std::size_t k = i == 0 || r.one_in(3) ? n + (r.one_in(5) ? 1 + r.below(2) : 0)
                                            : 1 + r.below(static_cast<std::uint32_t>(n));
      if (k == 0) k = 1;
      // Starting from prev keeps the old value in the columns that a short row leaves out. The
      // next row's differences are taken from those carried values, as a reader would hold them.
      std::vector<std::int32_t> cur = prev;
      std::vector<std::int64_t> fields;
      for (std::size_t c = 0; c < k; ++c) {
        // A surplus field has no column, so it goes into the blob but not into cur.
        if (c >= n) {
          fields.push_back(r.value());
          continue;
        }
        std::int32_t v = r.value();
        if (c == pt) {
          // 0 to 19 are the valid price types. The bad value can stand only in the last row of the
          // last entry, if that row reaches this column, so the rows before it are valid.
          v = static_cast<std::int32_t>(r.below(20));
          if (bad_price_type && e + 1 == entries && i + 1 == rows) v = r.one_in(2) ? 20 : -1;
        }
        cur[c] = v;
        // The first row of an entry is stored as it is, later ones as differences: 100 after 90 is
        // written as 10, while cur keeps the 100.
        fields.push_back(i == 0 ? v : wrap(std::int64_t{v} - prev[c]));
      }
      put_fit_row(block, fields);
      prev = cur;
    }
    b.entry(record, block);
  }
  return {sec, b.build()};
}

// Prints the bit pattern, highest digit first, so that a change in the last bit or in the sign of
// zero shows: 1.0 gives 3ff0000000000000.
std::string hex_bits(double d) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto u = std::bit_cast<std::uint64_t>(d);
  std::string s;
  for (int i = 60; i >= 0; i -= 4) s += kHex[(u >> i) & 15];
  return s;
}

// One line per row: the contract, then the values; the field names and kinds are written
// before the first row and again wherever a row's differ from the row before.
template <class Rows>
std::string rows_text(const Rows& rows) {
  std::string out, names;
  for (const FlatFileRow& row : rows) {
    std::string these = "fields";
    for (std::size_t j = 0; j < row.field_count(); ++j) {
      these += ' ';
      these += row.field_name(j);
      these += row.field_is_price(j) ? ":p" : ":i";
    }
    // names starts empty while these holds at least the word "fields", so the first row prints its
    // line even if it has no fields.
    if (these != names) out += these + "\n";
    names = std::move(these);
    out += error::quoted(row.symbol);
    out += row.expiration ? " " + std::to_string(*row.expiration) : " -";
    out += row.strike ? " " + std::to_string(*row.strike) : " -";
    out += row.right ? std::string(" ") + *row.right : std::string(" -");
    for (std::size_t j = 0; j < row.field_count(); ++j) {
      const FlatFileValue v = row.field_value(j);
      if (const auto* p = std::get_if<FlatFileValue::Price>(&v.v)) {
        out += " " + hex_bits(p->value);
      } else {
        out += " " + std::to_string(std::get<FlatFileValue::Int>(v.v).value);
      }
    }
    out += '\n';
  }
  return out;
}

// Copies the bytes out instead of casting the pointer, which would break the aliasing rules and
// could be misaligned. The index counts elements, not bytes.
template <class T>
T read_at(const qa::Buffer& b, std::size_t i) {
  T v;
  std::memcpy(&v, b.data() + i * sizeof(T), sizeof v);
  return v;
}

// Prints the schema and the contents of the buffers. The value under a null is printed too, so
// what a null slot holds is part of the recorded output.
std::string arrow_text(const qa::RecordBatch& batch) {
  std::string out = "length " + std::to_string(batch.length) + "\n";
  for (std::size_t c = 0; c < batch.columns.size(); ++c) {
    const qa::FieldSpec& f = batch.schema.fields[c];
    const qa::Column& col = *batch.columns[c];
    out += f.name + " " + qa::format_of(f.type) + (f.nullable ? " nullable" : "") + " length " +
           std::to_string(col.length) + " nulls " + std::to_string(col.null_count) + "\n";
    if (col.null_count > 0) {
      out += " valid";
      for (std::int64_t i = 0; i < col.length; ++i) {
        // One bit a row, the lowest bit of a byte first: row 10 is bit 2 of byte 1. A set bit
        // means that the value is present.
        out += (static_cast<unsigned>(col.validity.data()[i / 8]) >> (i % 8)) & 1u ? " 1" : " 0";
      }
      out += '\n';
    }
    out += " values";
    const auto n = static_cast<std::size_t>(col.length);
    for (std::size_t i = 0; i < n; ++i) {
      switch (col.type) {
        case qa::Type::Int32: out += " " + std::to_string(read_at<std::int32_t>(col.values, i)); break;
        case qa::Type::Float64: out += " " + hex_bits(read_at<double>(col.values, i)); break;
        case qa::Type::Utf8: {
          // String i runs from offset i to offset i + 1, so n rows need n + 1 offsets: "ab" and
          // "c" have 0, 2 and 3.
          const auto a = read_at<std::int32_t>(col.offsets, i), z = read_at<std::int32_t>(col.offsets, i + 1);
          out += " " + std::to_string(a) + ":" +
                 error::quoted(std::string_view(reinterpret_cast<const char*>(col.values.data()) + a,
                                                static_cast<std::size_t>(z - a)));
          break;
        }
        default: out += " ?";
      }
    }
    // The closing offset is printed even for a batch with no rows, where it is the only one.
    if (col.type == qa::Type::Utf8) out += " end " + std::to_string(read_at<std::int32_t>(col.offsets, n));
    out += '\n';
  }
  return out;
}

// The outputs of one case by section name.
std::map<std::string, std::string> outputs_of(const Case& c, const TempDir& dir, int id) {
  std::map<std::string, std::string> out;
  // All cases share one directory, so the id keeps their file names apart.
  const auto raw = dir / ("blob" + std::to_string(id));
  write_bytes(raw, c.blob);
  for (auto [fmt, name] : {std::pair{FlatFileFormat::Csv, "csv"}, std::pair{FlatFileFormat::Jsonl, "jsonl"}}) {
    const auto path = dir / (name + std::to_string(id));
    auto r = decode_to_file(raw, c.sec, path, fmt);
    // A failure is recorded as its message and compared like an output. When the decode to memory
    // fails, there are no rows to convert and the case has no arrow section.
    out[name] = r ? read_text(path) : "error: " + message_of(r.error());
  }
  auto rows = decode_to_memory(raw, c.sec);
  if (!rows) {
    out["rows"] = "error: " + message_of(rows.error());
    return out;
  }
  out["rows"] = rows_text(*rows);
  auto batch = flatfiles::arrow::rows_to_arrow(*rows);
  out["arrow"] = batch ? arrow_text(*batch) : "error: " + message_of(batch.error());
  return out;
}

// Case numbers double as seeds: 0 to 23 are ordinary cases and 24 to 27 ask for a bad price type.
// Changing kCases moves the bad ones to other seeds, so their outputs have to be recorded again.
constexpr int kCases = 24;
constexpr int kBadCases = 4;

// "=== case {i}\n", then per section "--- {name} {bytes}\n{bytes}\n".
using Golden = std::map<std::string, std::string>;  // "{case}/{section}" -> text

Golden read_golden() {
  Golden g;
  const std::string all = read_text(kGolden);
  std::size_t p = 0;
  std::string current;
  while (p < all.size()) {
    const std::size_t eol = all.find('\n', p);
    if (eol == std::string::npos) break;
    const std::string line = all.substr(p, eol - p);
    p = eol + 1;
    if (line.rfind("=== case ", 0) == 0) {
      current = line.substr(9);
    } else if (line.rfind("--- ", 0) == 0) {
      // The length follows the last space: in "--- csv 120" that space is at 7, so the name is the
      // 3 characters from 4 and the length is 120.
      const std::size_t sp = line.rfind(' ');
      const std::string name = line.substr(4, sp - 4);
      const std::size_t len = std::stoul(line.substr(sp + 1));
      // The text is cut by its byte count and not searched for the next marker, because it holds
      // newlines of its own and could hold a line that looks like a marker.
      g[current + "/" + name] = all.substr(p, len);
      p += len + 1;
    }
  }
  return g;
}

TEST(FlatFileGolden, OutputsMatchTheRecordedOnes) {
  TempDir dir;
  const bool write = std::getenv("QUOTARCH_GOLDEN_WRITE") != nullptr;
  const Golden golden = write ? Golden{} : read_golden();
  if (!write) {
    // Stops here when the file is missing or has no sections, instead of failing on the first
    // lookup.
    ASSERT_FALSE(golden.empty()) << kGolden;
  }
  std::string recorded;
  for (int i = 0; i < kCases + kBadCases; ++i) {
    const Case c = make_case(static_cast<std::uint32_t>(i), i >= kCases);
    const auto outputs = outputs_of(c, dir, i);
    recorded += "=== case " + std::to_string(i) + "\n";
    for (const auto& [name, text] : outputs) {
      recorded += "--- " + name + " " + std::to_string(text.size()) + "\n" + text + "\n";
      if (write) continue;
      // A section without a recorded text ends the test, while a differing one is only noted, so a
      // single run shows all the sections that changed.
      const auto it = golden.find(std::to_string(i) + "/" + name);
      ASSERT_NE(it, golden.end()) << "case " << i << " " << name;
      EXPECT_EQ(text, it->second) << "case " << i << " " << name;
    }
  }
  if (write) {
    std::filesystem::create_directories(kGolden.parent_path());
    // Binary mode keeps the bytes as they are, so the recorded lengths stay true. The unnamed
    // stream is flushed and closed at the end of the statement.
    std::ofstream(kGolden, std::ios::binary) << recorded;
  }
}

}  // namespace
}  // namespace quotarch::flatfiles
