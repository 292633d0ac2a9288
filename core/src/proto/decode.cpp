// Decoders of the response messages, written against the protobuf binary format directly: they
// read one contiguous slice in place, allocate only the lists and strings they produce, and fail
// with the exact texts and context entries the rest of the client (and its users) see.

#include <algorithm>
#include <cstring>

#include "proto/encode.h"
#include "proto/response.h"

namespace quotarch::proto {

std::string DecodeError::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack_) {
    s.append(message).append(".").append(field).append(": ");
  }
  s.append(description_);
  return s;
}

namespace {

// The reader's small steps run millions of times per table; keep them in the callers' loops.
#define QUOTARCH_HOT [[gnu::always_inline]] inline

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kSixtyFourBit = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kThirtyTwoBit = 5;

const char* wire_type_name(std::uint32_t wt) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[wt];
}

}  // namespace

bool valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {  // ASCII runs, eight bytes at a time
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xC2) {  // a stray continuation byte, or an overlong two-byte form
      return false;
    } else if (c < 0xE0) {
      if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (i + 2 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && s[i + 1] < 0xA0) return false;   // overlong
      if (c == 0xED && s[i + 1] >= 0xA0) return false;  // UTF-16 surrogates
      i += 3;
    } else if (c < 0xF5) {
      if (i + 3 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 ||
          (s[i + 3] & 0xC0) != 0x80) {
        return false;
      }
      if (c == 0xF0 && s[i + 1] < 0x90) return false;   // overlong
      if (c == 0xF4 && s[i + 1] >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// A cursor over the whole input. Embedded messages are read up to their declared end, but every
// read is bounded by the end of the input, so a field that runs past its message's end is caught
// as "delimited length exceeded" when that message ends.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool at_end() const { return p_ >= end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  DecodeError take_error() { return std::move(*error_); }

  bool fail(std::string description) {
    error_.emplace(std::move(description));
    return false;
  }
  // Adds the enclosing level's context to the error on its way out.
  bool context(std::string_view message, std::string_view field) {
    error_->push(message, field);
    return false;
  }

  QUOTARCH_HOT bool varint(std::uint64_t& out) {
    if (p_ < end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    return varint_slow(out);
  }

  QUOTARCH_HOT bool key(std::uint32_t& field, std::uint32_t& wt) {
    std::uint64_t k;
    if (!varint(k)) return false;
    if (k > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(k));
    wt = static_cast<std::uint32_t>(k & 7);
    if (wt > kThirtyTwoBit) return fail("invalid wire type value: " + std::to_string(wt));
    field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) return fail("invalid tag value: 0");
    return true;
  }

  QUOTARCH_HOT bool expect(std::uint32_t wt, std::uint32_t want) {
    if (wt == want) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                wire_type_name(want) + ")");
  }

  QUOTARCH_HOT bool length(std::size_t& n) {
    std::uint64_t v;
    if (!varint(v)) return false;
    if (v > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
    n = static_cast<std::size_t>(v);
    return true;
  }

  // A length-delimited value in place: [*data, *data + n).
  QUOTARCH_HOT bool bytes(std::uint32_t wt, const std::uint8_t*& data, std::size_t& n) {
    if (!expect(wt, kLengthDelimited) || !length(n)) return false;
    data = p_;
    p_ += n;
    return true;
  }

  QUOTARCH_HOT bool text(std::uint32_t wt, const char*& data, std::size_t& n) {
    const std::uint8_t* d;
    if (!bytes(wt, d, n)) return false;
    if (!valid_utf8(d, n)) return fail("invalid string value: data is not UTF-8 encoded");
    data = reinterpret_cast<const char*>(d);
    return true;
  }

  QUOTARCH_HOT bool int_field(std::uint32_t wt, std::int64_t& out) {
    std::uint64_t v;
    if (!expect(wt, kVarint) || !varint(v)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }

  // int32 keeps the low 32 bits of the varint.
  QUOTARCH_HOT bool int_field(std::uint32_t wt, std::int32_t& out) {
    std::uint64_t v;
    if (!expect(wt, kVarint) || !varint(v)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
  }

  // An embedded message: `body(field, wire_type, budget)` is called for each of its fields, with
  // the budget left for what it embeds in turn.
  template <class Body>
  QUOTARCH_HOT bool message(std::uint32_t wt, int budget, Body&& body) {
    if (!expect(wt, kLengthDelimited)) return false;
    if (budget == 0) return fail("recursion limit reached");
    std::size_t n;
    if (!length(n)) return false;
    const std::uint8_t* limit = p_ + n;
    while (p_ < limit) {
      std::uint32_t field, fwt;
      if (!key(field, fwt) || !body(field, fwt, budget - 1)) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Skips a field this message does not know, groups included.
  bool skip(std::uint32_t field, std::uint32_t wt, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    switch (wt) {
      case kVarint: {
        std::uint64_t v;
        return varint(v);
      }
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited: {
        std::size_t n;
        if (!length(n)) return false;
        p_ += n;
        return true;
      }
      case kStartGroup:
        for (;;) {
          std::uint32_t inner, iwt;
          if (!key(inner, iwt)) return false;
          if (iwt == kEndGroup) {
            return inner == field ? true : fail("unexpected end group tag");
          }
          if (!skip(inner, iwt, budget - 1)) return false;
        }
      default:  // an end-group key with no group open
        return fail("unexpected end group tag");
    }
  }

 private:
  bool varint_slow(std::uint64_t& out) {
    std::uint64_t v = 0;
    const std::uint8_t* q = p_;
    for (int i = 0; i < 10; ++i) {
      if (q >= end_) break;
      const std::uint8_t b = *q++;
      if (i == 9 && b > 1) break;  // more than 64 bits
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        p_ = q;
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool advance(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::optional<DecodeError> error_;
};

// CompressionDescription, Price and ZonedDateTime: two integer fields each, numbered 1 and 2.
template <class M, class A, class B>
bool decode_two_ints(Reader& r, std::uint32_t wt, int budget, M& m, std::string_view name,
                     std::string_view first, A M::*a, std::string_view second, B M::*b) {
  return r.message(wt, budget, [&](std::uint32_t f, std::uint32_t fwt, int inner) {
    switch (f) {
      case 1:
        return r.int_field(fwt, m.*a) || r.context(name, first);
      case 2:
        return r.int_field(fwt, m.*b) || r.context(name, second);
      default:
        return r.skip(f, fwt, inner);
    }
  });
}

bool decode_compression(Reader& r, std::uint32_t wt, int budget, CompressionDescription& m) {
  return decode_two_ints(r, wt, budget, m, "CompressionDescription", "algo",
                         &CompressionDescription::algo, "level", &CompressionDescription::level);
}
bool decode_price(Reader& r, std::uint32_t wt, int budget, Price& m) {
  return decode_two_ints(r, wt, budget, m, "Price", "value", &Price::value, "type", &Price::type);
}
bool decode_timestamp(Reader& r, std::uint32_t wt, int budget, ZonedDateTime& m) {
  return decode_two_ints(r, wt, budget, m, "ZonedDateTime", "epoch_ms", &ZonedDateTime::epoch_ms,
                         "zone", &ZonedDateTime::zone);
}

// One member of the oneof. The same message member merges into the one held; anything else
// replaces what the cell held.
bool decode_data_type(Reader& r, std::uint32_t f, std::uint32_t wt, int budget,
                      std::optional<data_value::DataType>& cell) {
  using namespace data_value;
  switch (f) {
    case 1: {
      const char* d;
      std::size_t n;
      if (!r.text(wt, d, n)) return false;
      if (cell && cell->index() == kText) {
        std::get<kText>(*cell).assign(d, n);
      } else {
        cell.emplace(std::in_place_index<kText>, d, n);
      }
      return true;
    }
    case 2: {
      std::int64_t v;
      if (!r.int_field(wt, v)) return false;
      cell.emplace(std::in_place_index<kNumber>, v);
      return true;
    }
    case 3:
      if (!r.expect(wt, kLengthDelimited)) return false;
      if (!cell || cell->index() != kPrice) cell.emplace(std::in_place_index<kPrice>);
      return decode_price(r, wt, budget, std::get<kPrice>(*cell));
    case 4:
      if (!r.expect(wt, kLengthDelimited)) return false;
      if (!cell || cell->index() != kTimestamp) cell.emplace(std::in_place_index<kTimestamp>);
      return decode_timestamp(r, wt, budget, std::get<kTimestamp>(*cell));
    default: {  // 5
      std::int32_t v;
      if (!r.int_field(wt, v)) return false;
      cell.emplace(std::in_place_index<kNullValue>, NullValue{v});
      return true;
    }
  }
}

bool decode_row(Reader& r, std::uint32_t wt, int budget, DataValueList& row) {
  return r.message(wt, budget, [&](std::uint32_t f, std::uint32_t fwt, int inner) {
    if (f != 1) return r.skip(f, fwt, inner);
    DataValue& cell = row.values.emplace_back();
    const bool ok = r.message(fwt, inner, [&](std::uint32_t cf, std::uint32_t cwt, int cinner) {
      if (cf < 1 || cf > 5) return r.skip(cf, cwt, cinner);
      return decode_data_type(r, cf, cwt, cinner, cell.data_type) ||
             r.context("DataValue", "data_type");
    });
    return ok || r.context("DataValueList", "values");
  });
}

}  // namespace

vexa::Expected<ResponseData, DecodeError> decode_response_data(
    std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ResponseData m;
  while (!r.at_end()) {
    std::uint32_t f, wt;
    if (!r.key(f, wt)) return vexa::unexpected(r.take_error());
    bool ok;
    switch (f) {
      case 1: {
        const std::uint8_t* d;
        std::size_t n;
        ok = r.bytes(wt, d, n) || r.context("ResponseData", "compressed_data");
        if (ok) m.compressed_data.assign(d, d + n);
        break;
      }
      case 2:
        // The first occurrence creates the message; every occurrence merges into it.
        ok = r.expect(wt, kLengthDelimited);
        if (ok && !m.compression_description) m.compression_description.emplace();
        ok = (ok && decode_compression(r, wt, kRecursionLimit, *m.compression_description)) ||
             r.context("ResponseData", "compression_description");
        break;
      case 3:
        ok = r.int_field(wt, m.original_size) || r.context("ResponseData", "original_size");
        break;
      default:
        ok = r.skip(f, wt, kRecursionLimit);
    }
    if (!ok) return vexa::unexpected(r.take_error());
  }
  return m;
}

vexa::Expected<DataTable, DecodeError> decode_data_table(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DataTable t;
  // Rows are almost always as wide as the one before (the first as wide as the headers), so each
  // row's list is sized once. The guess never exceeds what the rest of the input can hold (a cell
  // takes two bytes at least), so odd input cannot make it allocate far beyond its own size.
  constexpr std::size_t kNoRowYet = static_cast<std::size_t>(-1);
  std::size_t width = kNoRowYet;
  while (!r.at_end()) {
    std::uint32_t f, wt;
    if (!r.key(f, wt)) return vexa::unexpected(r.take_error());
    bool ok;
    if (f == 1) {
      const char* d;
      std::size_t n;
      ok = r.text(wt, d, n) || r.context("DataTable", "headers");
      if (ok) t.headers.emplace_back(d, n);
    } else if (f == 2) {
      DataValueList& row = t.data_table.emplace_back();
      row.values.reserve(
          std::min(width == kNoRowYet ? t.headers.size() : width, r.remaining() / 2));
      ok = decode_row(r, wt, kRecursionLimit, row) || r.context("DataTable", "data_table");
      width = row.values.size();
    } else {
      ok = r.skip(f, wt, kRecursionLimit);
    }
    if (!ok) return vexa::unexpected(r.take_error());
  }
  return t;
}

}  // namespace quotarch::proto
