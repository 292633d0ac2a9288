/*
 * Reads a raw blob into memory, checks its header against its size, and walks the index to decode
 * one block after another. Both entry points share open_blob() and for_each_block() and differ in
 * the callback: one writes each row to a sink, the other appends whole blocks to a list. A closed
 * gate is noticed during the read, between blocks and, when writing a file, inside long blocks.
 * Errors travel back as results, and the file sink is finished only after every block has
 * succeeded.
 */
#include "flatfiles/decoded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "common/file_path.h"
#include "common/pages.h"
#include "error/text.h"
#include "flatfiles/decode.h"
#include "flatfiles/index.h"
#include "flatfiles/io_kind.h"
#include "flatfiles/writer.h"

namespace quotarch::flatfiles::decoded {

using error::cat;

namespace {

// What a decode returns once its caller is gone.
Error abandoned() {
  return Error(Error::Io{error::IoError{{ECANCELED, std::system_category()},
                                        "flatfiles: the pull was abandoned"}});
}

bool stopped(const writer::CommitGate* stop) noexcept { return stop && stop->closed(); }

// The whole file, in one block of common/pages.h read straight into.
Result<common::pages::Block> read_file(const std::filesystem::path& path,
                                       const writer::CommitGate* stop) {
  const auto failed = [&](int err) {
    return vexa::unexpected(file_error({err, std::system_category()}, "cannot read", path));
  };
  auto opened = common::file_path::open_file(path, O_RDONLY);
  // With no detail from the opener, the message naming the path is built here from its code; an
  // error that has one is passed on as it is.
  if (!opened && opened.error().detail.empty()) return failed(opened.error().code.value());
  if (!opened) return vexa::unexpected(Error(Error::Io{std::move(opened.error())}));
  const int fd = *opened;
  // Closes the descriptor on every return below, including the early ones.
  std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  constexpr std::size_t kRead = std::size_t{1} << 22;  // a stop is seen every 4 MiB
  common::pages::Block out;
  // One byte past the size the file had, so that its end is seen without a grow.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer must grow before the read: with zero bytes of room read() would return 0 and
    // pass for the end of the file. A 100-byte file gets 101 bytes, so its last read has room for
    // one and no growth happens.
    if (got == out.size()) out.resize(out.size() + out.size() / 2 + kRead);  // the file grew
    const ssize_t n = ::read(fd, out.data() + got, std::min(kRead, out.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (stopped(stop)) return vexa::unexpected(abandoned());
  }
  // Drops the spare room, as the size check in open_blob() counts these bytes.
  out.resize(got);
  return out;
}

// How the size checks word an overflow.
enum class OverflowText { Detailed, Fixed };

// A whole blob with views of its two sections. index and data point into bytes, so they are valid
// only as long as its storage.
struct Blob {
  common::pages::Block bytes;
  BlobHeader header;
  std::span<const std::uint8_t> index;
  std::span<const std::uint8_t> data;
};

Result<Blob> open_blob(const std::filesystem::path& raw, OverflowText overflow,
                       const writer::CommitGate* stop) {
  auto bytes = read_file(raw, stop);
  if (!bytes) return vexa::unexpected(std::move(bytes.error()));
  auto header = parse_header(*bytes);
  if (!header) return vexa::unexpected(std::move(header.error()));
  const auto index_len = static_cast<std::uint64_t>(header->index_byte_len);
  const auto data_len = static_cast<std::uint64_t>(header->data_byte_len);
  std::size_t data_start = 0, end = 0;
  // Without the two overflow checks a wrapped sum could come out small and pass the size check
  // below. With index_offset 64, an index length of 36 and a data length of 400, data_start is 100
  // and end is 500, so a file of 499 bytes is refused and one of 500 or more is accepted.
  if (__builtin_add_overflow(header->index_offset, index_len, &data_start)) {
    return vexa::unexpected(Error::config_internal(
        overflow == OverflowText::Fixed
            ? error::Message("flatfiles: header lengths overflow usize")
            : error::Message{"flatfiles: header lengths overflow usize (index_offset=", header->index_offset,
                             ", index_byte_len=", index_len, ")"}));
  }
  if (__builtin_add_overflow(data_start, data_len, &end)) {
    return vexa::unexpected(Error::config_internal(
        overflow == OverflowText::Fixed
            ? error::Message("flatfiles: header lengths overflow usize")
            : error::Message{"flatfiles: header lengths overflow usize (data_start=", data_start,
                             ", data_byte_len=", data_len, ")"}));
  }
  if (bytes->size() < end) {
    return vexa::unexpected(Error::config_internal({
        "flatfiles: blob truncated \u2014 header expected ", end, " bytes total, got ",
        bytes->size()}));
  }
  // The bytes move in first, and the views are then taken from the blob that owns them.
  Blob b{std::move(*bytes), std::move(*header), {}, {}};
  b.index = std::span<const std::uint8_t>(b.bytes).subspan(b.header.index_offset, index_len);
  b.data = std::span<const std::uint8_t>(b.bytes).subspan(data_start, data_len);
  return b;
}

using BlockFn = std::function<Result<void>(const IndexEntry&, const RowBuffer&)>;

// The one loop of both drivers: entries in INDEX order, each block's rows decoded in order and
// handed on at once. A closed `stop` ends it between blocks.
Result<void> for_each_block(const Blob& blob, SecType sec, const BlockFn& fn,
                            const writer::CommitGate* stop) {
  IndexIter it(blob.index, sec);
  RowBuffer rows(1024);
  const std::size_t n = blob.header.column_types.size();
  const auto data_len = blob.header.data_byte_len;
  for (;;) {
    auto next = it.next();
    if (!next) return vexa::unexpected(std::move(next.error()));
    if (!*next) return {};
    if (stopped(stop)) return vexa::unexpected(abandoned());
    const IndexEntry& e = **next;
    // Block bounds count from the start of the data section. An entry with equal bounds passes,
    // decodes to no rows and is skipped below, so the callback sees at least one row.
    if (e.block_end > data_len || e.block_end < e.block_start) {
      return vexa::unexpected(Error::config_internal(
          {"flatfiles: INDEX block bounds [", e.block_start, ", ", e.block_end,
           ") escape DATA section (", data_len, " bytes)"}));
    }
    decode_block(blob.data.subspan(static_cast<std::size_t>(e.block_start),
                                   static_cast<std::size_t>(e.block_end - e.block_start)),
                 n, rows);
    if (rows.rows() == 0) continue;
    if (auto r = fn(e, rows); !r) return r;
  }
}

}  // namespace

Result<void> decode_to_file(const std::filesystem::path& raw, SecType sec_type,
                            const std::filesystem::path& output, FlatFileFormat format,
                            std::shared_ptr<writer::CommitGate> gate) {
  auto blob = open_blob(raw, OverflowText::Detailed, gate.get());
  if (!blob) return vexa::unexpected(std::move(blob.error()));
  const auto& h = blob->header;
  const bool has_pt = h.price_type_column.has_value();
  const std::size_t pt_col = h.price_type_column.value_or(0);
  // Taken before the gate is moved into the sink, which leaves `gate` null.
  const writer::CommitGate* stop = gate.get();  // the sink shares the gate's ownership
  std::unique_ptr<RowSink> sink;
  if (format == FlatFileFormat::Csv) {
    auto s = CsvSink::create(output, sec_type, h.column_types, has_pt, pt_col, std::move(gate));
    if (!s) return vexa::unexpected(std::move(s.error()));
    sink = std::move(*s);
  } else {
    auto s = JsonlSink::create(output, sec_type, h.column_types, has_pt, pt_col, std::move(gate));
    if (!s) return vexa::unexpected(std::move(s.error()));
    sink = std::move(*s);
  }
  auto header = sink->write_header();
  if (!header) return header;
  auto rows = for_each_block(*blob, sec_type, [&](const IndexEntry& e, const RowBuffer& block) -> Result<void> {
    for (std::size_t i = 0; i < block.rows(); ++i) {
      // Besides the check between blocks, a long block looks at the gate every 65536 rows, first
      // at i = 65535.
      if ((i & 0xFFFF) == 0xFFFF && stopped(stop)) return vexa::unexpected(abandoned());
      if (auto r = sink->write_row(e, block.row(i)); !r) return r;
    }
    return {};
  }, stop);
  if (!rows) return rows;
  // Reached only when every block was written; an earlier return drops the sink unfinished.
  return sink->finish();
}

Result<FlatFileRows> decode_to_memory(const std::filesystem::path& raw, SecType sec_type,
                                      const writer::CommitGate* stop) {
  auto blob = open_blob(raw, OverflowText::Fixed, stop);
  if (!blob) return vexa::unexpected(std::move(blob.error()));
  const auto& h = blob->header;
  FlatFileRows out(h.column_types, decoded_row::output_columns(h), h.price_type_column);
  auto r = for_each_block(*blob, sec_type, [&](const IndexEntry& e, const RowBuffer& block) -> Result<void> {
    // The block is one contiguous array, so the pointer to row 0 covers all its rows; row 0 exists
    // because empty blocks never get here.
    const std::int32_t* values = block.row(0).data();
    // Must come before the append: prices are worked out later by price(), which has no way to
    // report a bad type.
    if (auto ok = out.check_price_types(values, block.rows()); !ok) return ok;
    out.append_run({e.root, e.expiration, e.strike, e.right}, values, block.rows());
    return {};
  }, stop);
  if (!r) return vexa::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quotarch::flatfiles::decoded
