#include "flatfiles/index.h"

#include <string_view>

#include "auth/known_secrets.h"
#include "error/text.h"
#include "strevo/framing/io.h"
#include "vexa/time/eastern.h"

namespace quotarch::flatfiles::index {

using error::cat;

namespace {

// A bounds-checked big-endian cursor.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  std::size_t left() const noexcept { return bytes.size() - pos; }

  template <class T>
  bool read(T& out) noexcept {
    using U = std::make_unsigned_t<T>;
    if (left() < sizeof(T)) return false;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | bytes[pos + i]);
    pos += sizeof(T);
    out = static_cast<T>(v);
    return true;
  }
};

Result<std::int32_t> read_date(Cursor& c, std::string_view what) {
  std::int32_t v = 0;
  if (!c.read(v)) return vexa::unexpected(unexpected_end());
  if (!vexa::time::is_valid_yyyymmdd(v)) {
    return vexa::unexpected(Error::decode_codec({"flatfiles INDEX: invalid ", error::ours(what), " YYYYMMDD ", v}));
  }
  return v;
}

}  // namespace

Error unexpected_end() {
  return Error::io(strevo::framing::unexpected_eof(), "failed to fill whole buffer");
}

Result<BlobHeader> parse_header(std::span<const std::uint8_t> blob) {
  Cursor c{blob};
  std::int32_t count = 0;
  if (!c.read(count)) return vexa::unexpected(unexpected_end());
  if (static_cast<std::uint32_t>(count) > kMaxColumns) {
    return vexa::unexpected(
        Error::config_internal({"flatfiles: fmt_count ", count, " out of plausible range"}));
  }
  BlobHeader h;
  const auto n = static_cast<std::size_t>(count);
  h.column_types.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t code = 0;
    if (!c.read(code)) return vexa::unexpected(unexpected_end());
    if (code == datatype::kPriceTypeCode && !h.price_type_column) h.price_type_column = i;
    h.column_types.push_back(DataType::from_code(code));
  }
  if (!c.read(h.index_byte_len) || !c.read(h.data_byte_len)) {
    return vexa::unexpected(unexpected_end());
  }
  if (h.index_byte_len < 0 || h.data_byte_len < 0) {
    return vexa::unexpected(Error::config_internal(
        {"flatfiles: negative section length(s) \u2014 index=", h.index_byte_len,
            ", data=", h.data_byte_len}));
  }
  h.index_offset = 4 + 4 * n + 16;
  return h;
}

Result<void> parse_one_entry(std::span<const std::uint8_t> record, SecType sec_type,
                             IndexEntry& entry) {
  const std::size_t r = record[0];
  if (r > record.size() - 1) return vexa::unexpected(unexpected_end());
  const auto root = record.subspan(1, r);
  const std::string_view root_text(reinterpret_cast<const char*>(root.data()), root.size());
  if (!error::is_valid_utf8(root_text)) {
    return vexa::unexpected(
        Error::decode_codec({"flatfiles INDEX: non-UTF-8 root bytes ",
                             auth::known_secrets::Screen::byte_values(root)}));
  }
  Cursor c{record, 1 + r};
  if (is_stock(sec_type)) {
    auto date = read_date(c, "trading-date");
    if (!date) return vexa::unexpected(std::move(date.error()));
  } else {
    auto exp = read_date(c, "expiration");
    if (!exp) return vexa::unexpected(std::move(exp.error()));
    std::uint8_t right = 0;
    if (!c.read(right)) return vexa::unexpected(unexpected_end());
    if (right != 'C' && right != 'P') {
      return vexa::unexpected(Error::decode_codec({"flatfiles INDEX: invalid right byte ",
                                                      static_cast<unsigned>(right),
                                                      " (expected b'C' or b'P')"}));
    }
    std::int32_t strike = 0;
    if (!c.read(strike)) return vexa::unexpected(unexpected_end());
    auto date = read_date(c, "trading-date");
    if (!date) return vexa::unexpected(std::move(date.error()));
    entry.expiration = *exp;
    entry.strike = strike;
    entry.right = static_cast<char>(right);
  }
  entry.root.assign(root_text);
  return {};
}

Result<std::optional<IndexEntry>> IndexIter::next() {
  const std::size_t len = bytes_.size();
  if (pos_ >= len) return std::optional<IndexEntry>{};
  Cursor c{bytes_, pos_};
  std::uint16_t m = 0;
  if (!c.read(m)) {
    pos_ = len;
    return vexa::unexpected(unexpected_end());
  }
  pos_ = c.pos;
  if (m == 0) return vexa::unexpected(unexpected_end());
  if (c.left() < m) {
    pos_ = len;
    return vexa::unexpected(unexpected_end());
  }
  IndexEntry entry;
  auto parsed = parse_one_entry(bytes_.subspan(c.pos, m), sec_type_, entry);
  c.pos += m;
  pos_ = c.pos;
  if (!parsed) return vexa::unexpected(std::move(parsed.error()));
  std::uint32_t skipped = 0;
  if (!c.read(skipped) || !c.read(entry.block_start) || !c.read(entry.block_end)) {
    pos_ = len;
    return vexa::unexpected(unexpected_end());
  }
  pos_ = c.pos;
  if (entry.block_start < 0 || entry.block_end < 0) {
    return vexa::unexpected(Error::decode_codec({"flatfiles INDEX: negative block offsets start=",
                                                    entry.block_start, " end=", entry.block_end}));
  }
  if (entry.block_start > entry.block_end) {
    return vexa::unexpected(Error::decode_codec({"flatfiles INDEX: block_start=",
                                                    entry.block_start, " after block_end=",
                                                    entry.block_end}));
  }
  return std::optional<IndexEntry>(std::move(entry));
}

}  // namespace quotarch::flatfiles::index
