/*
 * Checks the flat-file drivers end to end: tests build a raw blob in memory, write it to a
 * temporary directory, decode it to CSV, JSON lines or rows in memory, and compare the exact text
 * or error message. Column sets, number and string forms, price types and path extensions are
 * covered alongside the failures. The failure tests mostly pair two checks, that the error says
 * the right thing and that the output path is left as it was. Blob and output names come from one
 * counter in the shared fixture, while the number and path tests call the writer and format
 * helpers directly and touch no files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blob_builder.h"
#include "flatfiles/decoded.h"
#include "flatfiles/format.h"
#include "flatfiles/writer.h"
#include "error/text.h"
#include "messages.h"
#include "temp_dir.h"

namespace quotarch::flatfiles {
namespace {

using testing::BlobBuilder;
using testing::Bytes;
using testing::fit_block;
using testing::message_of;
using testing::option_record;
using testing::read_text;
using testing::stock_record;
using testing::TempDir;
using testing::write_bytes;

// Column codes put in a blob's header. The first four come out as ms_of_day, bid_size, bid and
// ask; the price-type column gets no output column of its own and instead scales the price columns
// of its row.
constexpr std::int32_t kMsOfDay = 1, kBidSize = 101, kBid = 103, kAsk = 107, kPriceType = 4;

// The full text of one blob decoded both ways, so a test can compare the two formats side by side.
struct Outputs {
  std::string csv, jsonl;
};

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and with the counter at zero.
class Drivers : public ::testing::Test {
 protected:
  // Writes the blob under a fresh name and returns its path. Calling it twice in one test
  // therefore gives two files, which matters where a test counts the directory's entries.
  std::filesystem::path raw(const Bytes& blob) {
    auto p = dir_ / ("blob" + std::to_string(++count_) + ".bin");
    write_bytes(p, blob);
    return p;
  }
  // Both formats of one blob; a decode failure fails the test.
  Outputs both(const Bytes& blob, SecType sec) {
    const auto in = raw(blob);
    Outputs out;
    for (auto fmt : {FlatFileFormat::Csv, FlatFileFormat::Jsonl}) {
      const auto path = dir_ / ("out" + std::to_string(++count_));
      auto r = decode_to_file(in, sec, path, fmt);
      // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
      // so cannot be used in a function that returns Outputs.
      EXPECT_TRUE(r) << r.error().to_string();
      (fmt == FlatFileFormat::Csv ? out.csv : out.jsonl) = read_text(path);
    }
    return out;
  }
  TempDir dir_;
  // Shared by blob and output names, so no number is used twice within a test.
  int count_ = 0;
};

TEST_F(Drivers, StockAndOptionLayouts) {
  // Rows after the first hold differences from the row before, and columns left off the end do not
  // change. The second row {1, 0, 1} thus becomes 34200001, 5, 15026 with price type 8 still in
  // force. Type 8 puts the decimal point two places in, so 15026 reads 150.26.
  const Bytes stock = BlobBuilder({kMsOfDay, kBidSize, kBid, kPriceType})
                          .entry(stock_record("AAPL"), fit_block({{34200000, 5, 15025, 8},
                                                                  {1, 0, 1}}))
                          .build();
  const auto s = both(stock, SecType::STOCK);
  EXPECT_EQ(s.csv,
            "symbol,ms_of_day,bid_size,bid\n"
            "AAPL,34200000,5,150.25\n"
            "AAPL,34200001,5,150.26\n");
  // JSON keys come out in alphabetical order, whatever the column order in the blob.
  EXPECT_EQ(s.jsonl,
            "{\"bid\":150.25,\"bid_size\":5,\"ms_of_day\":34200000,\"symbol\":\"AAPL\"}\n"
            "{\"bid\":150.26,\"bid_size\":5,\"ms_of_day\":34200001,\"symbol\":\"AAPL\"}\n");

  // Type 10 leaves the integer as it is, 15025, while type 0 turns any price into zero, so the
  // second entry's 1 and 2 both print as 0. The quote inside the second symbol shows that CSV
  // copies it unescaped and JSON escapes it.
  const Bytes option = BlobBuilder({kMsOfDay, kBid, kAsk, kPriceType})
                           .entry(option_record("SPY", 20240419, 'C', 500000),
                                  fit_block({{1, 15025, 15030, 10}}))
                           .entry(option_record("QQ\"Q", 20240419, 'P', 400000),
                                  fit_block({{2, 1, 2, 0}}))
                           .build();
  const auto o = both(option, SecType::OPTION);
  EXPECT_EQ(o.csv,
            "symbol,expiration,strike,right,ms_of_day,bid,ask\n"
            "SPY,20240419,500000,C,1,15025,15030\n"
            "QQ\"Q,20240419,400000,P,2,0,0\n");
  EXPECT_EQ(o.jsonl,
            "{\"ask\":15030.0,\"bid\":15025.0,\"expiration\":20240419,\"ms_of_day\":1,"
            "\"right\":\"C\",\"strike\":500000,\"symbol\":\"SPY\"}\n"
            "{\"ask\":0.0,\"bid\":0.0,\"expiration\":20240419,\"ms_of_day\":2,"
            "\"right\":\"P\",\"strike\":400000,\"symbol\":\"QQ\\\"Q\"}\n");

  auto rows = decode_to_memory(raw(option), SecType::OPTION);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].symbol, "QQ\"Q");
  // Field indexes leave out the contract part: 0 is ms_of_day and 1 is bid. The value is a Price
  // holding a double, not the raw integer.
  EXPECT_EQ((*rows)[0].field(1), (FlatFileField{"bid", {FlatFileValue::Price{15025.0}}}));
}

TEST_F(Drivers, DegenerateColumnSets) {
  // Only a price-type column: the contract part and a trailing comma.
  const auto only_pt =
      both(BlobBuilder({kPriceType}).entry(stock_record("A"), fit_block({{8}})).build(),
           SecType::STOCK);
  EXPECT_EQ(only_pt.csv, "symbol,\nA,\n");
  EXPECT_EQ(only_pt.jsonl, "{\"symbol\":\"A\"}\n");

  // No columns, or no entries: the header line only, and an empty JSON-lines file.
  const auto no_cols =
      both(BlobBuilder({}).entry(option_record("A", 20240419, 'C', 1), fit_block({{1}})).build(),
           SecType::INDEX);
  EXPECT_EQ(no_cols.csv, "symbol,expiration,strike,right,\n");
  EXPECT_EQ(no_cols.jsonl, "");
  const auto no_entries = both(BlobBuilder({kMsOfDay}).build(), SecType::INDEX);
  EXPECT_EQ(no_entries.csv, "symbol,expiration,strike,right,ms_of_day\n");
  EXPECT_EQ(no_entries.jsonl, "");

  // Two columns of one type: CSV repeats the name, JSON keeps the later value.
  const auto twice = both(
      BlobBuilder({kMsOfDay, kMsOfDay}).entry(stock_record("A"), fit_block({{1, 2}})).build(),
      SecType::STOCK);
  EXPECT_EQ(twice.csv, "symbol,ms_of_day,ms_of_day\nA,1,2\n");
  EXPECT_EQ(twice.jsonl, "{\"ms_of_day\":2,\"symbol\":\"A\"}\n");

  // No price-type column: prices stay integers everywhere.
  const auto ints =
      both(BlobBuilder({kBid}).entry(stock_record("A"), fit_block({{15025}})).build(),
           SecType::STOCK);
  EXPECT_EQ(ints.csv, "symbol,bid\nA,15025\n");
  EXPECT_EQ(ints.jsonl, "{\"bid\":15025,\"symbol\":\"A\"}\n");
}

TEST(FlatFileNumbers, CsvAndJsonForms) {
  struct Case {
    double v;
    const char* csv;
    const char* json;
  };
  // CSV writes these values without an exponent, however large or small. JSON keeps a ".0" on
  // whole numbers and switches to an exponent at the ends of the range: 1e15 and 0.00001 are still
  // plain, 1e16 and 2.5e-7 are not.
  for (auto c : {Case{150.25, "150.25", "150.25"}, Case{15025, "15025", "15025.0"},
                 Case{0.0, "0", "0.0"}, Case{1e-9, "0.000000001", "1e-9"},
                 Case{1e16, "10000000000000000", "1e+16"}, Case{1e15, "1000000000000000",
                                                                   "1000000000000000.0"},
                 Case{0.00001, "0.00001", "0.00001"}, Case{2.5e-7, "0.00000025", "2.5e-7"},
                 Case{-7.25, "-7.25", "-7.25"}, Case{1.5e20, "150000000000000000000", "1.5e+20"}}) {
    std::string csv, json;
    writer::append_csv_number(csv, c.v);
    writer::append_json_number(json, c.v);
    EXPECT_EQ(csv, c.csv) << c.v;
    EXPECT_EQ(json, c.json) << c.v;
  }
  std::string s;
  writer::append_json_string(s, std::string("a\"\\\b\t\n\f\r\x01\x1f\xc3\xa9", 12));
  EXPECT_EQ(s, "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"");
}

// The texts of a price worked out from its integer are those of the double the price rule
// gives: every price type, extreme and random values.
TEST(FlatFileNumbers, PriceTextsFromTheIntegerAreThoseOfTheDouble) {
  std::vector<std::int32_t> values = {0,         1,         -1,        9,          10,
                                      15025,     -15025,    100000,    123456789,  1000000000,
                                      999999999, 2000000000, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937 g(1);
  // Shifting by 0 to 31 bits spreads the values over all magnitudes; without it nearly all would
  // have nine or ten digits. The shift keeps the sign, so small negative values occur too.
  for (int i = 0; i < 5000; ++i) values.push_back(static_cast<std::int32_t>(g()) >> (g() % 32));
  // 0 to 19 is the whole valid range of price types, so the result of decode_price can be
  // dereferenced without a check.
  for (std::int32_t pt = 0; pt <= 19; ++pt) {
    for (std::int32_t v : values) {
      const double d = *writer::decode_price(v, pt);
      std::string csv, json;
      writer::append_csv_number(csv, d);
      writer::append_json_number(json, d);
      // Both put functions write into this buffer and return the end of the text, which gives its
      // length. The JSON call overwrites the CSV text, so the CSV view has to be compared before
      // it.
      char buf[writer::kPriceRoom];
      const std::string_view from_csv(buf, static_cast<std::size_t>(writer::put_csv_price(buf, v, pt) - buf));
      ASSERT_EQ(from_csv, csv) << v << " type " << pt;
      const std::string_view from_json(buf, static_cast<std::size_t>(writer::put_json_price(buf, v, pt) - buf));
      ASSERT_EQ(from_json, json) << v << " type " << pt;
    }
  }
}

TEST_F(Drivers, AFailedDecodeLeavesTheOutputAsItWas) {
  // A block one byte past DATA after a good entry, and a price type of 25 on the second row.
  BlobBuilder b({kMsOfDay});
  b.entry(stock_record("A"), fit_block({{1}}));
  const Bytes good = fit_block({{1}});
  // This entry adds an index record but no data, so DATA holds just the first entry's block.
  // Bounds starting at 0 and ending at its size plus one reach exactly one byte too far.
  b.raw_entry(stock_record("B"), 0, static_cast<std::int64_t>(good.size()) + 1);
  // The second row adds 17 to the 8 above it, giving 25. The first row is valid, so the failure
  // comes after decoding has already produced a row.
  const Bytes bad_pt = BlobBuilder({kBid, kPriceType})
                           .entry(stock_record("A"), fit_block({{100, 8}, {0, 17}}))
                           .build();
  struct Case {
    Bytes blob;
    FlatFileFormat format;
    std::string message;
  };
  const Case cases[] = {
      {b.build(), FlatFileFormat::Csv,
       "flatfiles: INDEX block bounds [0, " + std::to_string(good.size() + 1) +
           ") escape DATA section (" + std::to_string(good.size()) + " bytes)"},
      {bad_pt, FlatFileFormat::Jsonl, "flatfile price_type 25 outside valid range [0, 19]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto in = raw(c.blob);
    // No file before: none after. An earlier output: byte for byte the same after.
    const auto fresh = dir_ / ("fresh" + std::to_string(++count_));
    const auto earlier = dir_ / ("earlier" + std::to_string(++count_));
    write_bytes(earlier, {'o', 'l', 'd', '\n'});
    // Neither path is touched between the two runs, so the checks below the loop cover the state
    // after a failure for a new output and for an existing one.
    for (const auto& out : {fresh, earlier}) {
      auto r = decode_to_file(in, SecType::STOCK, out, c.format);
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(read_text(earlier), "old\n");
  }
  auto m = decode_to_memory(raw(bad_pt), SecType::STOCK);
  ASSERT_FALSE(m);
  EXPECT_EQ(message_of(m.error()), "flatfile price_type 25 outside valid range [0, 19]");

  // One byte short of the blob end: no output file; extra bytes after the end are fine.
  Bytes full = BlobBuilder({kMsOfDay}).entry(stock_record("A"), fit_block({{1}})).build();
  // Must be copied, and the message compared, before the extra byte is pushed onto full, since the
  // expected total is taken from full.size().
  Bytes shorter(full.begin(), full.end() - 1);
  const auto out3 = dir_ / "short.csv";
  auto r3 = decode_to_file(raw(shorter), SecType::STOCK, out3, FlatFileFormat::Csv);
  ASSERT_FALSE(r3);
  EXPECT_EQ(message_of(r3.error()), "flatfiles: blob truncated \u2014 header expected " +
                                        std::to_string(full.size()) + " bytes total, got " +
                                        std::to_string(shorter.size()));
  EXPECT_FALSE(std::filesystem::exists(out3));
  full.push_back(0x77);
  EXPECT_TRUE(decode_to_file(raw(full), SecType::STOCK, out3, FlatFileFormat::Csv));

  // A missing raw file is an I/O error.
  auto missing = decode_to_memory(dir_ / "nope.bin", SecType::STOCK);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<Error::Io>());
  // Only the blobs, the earlier outputs and short.csv: no replacing file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  }
}

TEST_F(Drivers, ASuccessfulDecodeReplacesTheOutputKeepingItsModeAndLink) {
  const auto in = raw(BlobBuilder({kMsOfDay}).entry(stock_record("A"), fit_block({{1}})).build());
  const auto real = dir_ / "real.csv";
  write_bytes(real, {'o', 'l', 'd'});
  // With the common umask of 022 a newly created file would get 0644, so 0640 shows that the mode
  // was carried over from the file being replaced.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const auto link = dir_ / "link.csv";
  std::filesystem::create_symlink(real, link);
  // Decoding goes through the link, and the link has to survive: the new content must land in the
  // file it points to.
  ASSERT_TRUE(decode_to_file(in, SecType::STOCK, link, FlatFileFormat::Csv));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(real), "symbol,ms_of_day\nA,1\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A finished decode whose caller gave up (the gate closed) replaces nothing.
  auto gate = std::make_shared<writer::CommitGate>();
  gate->close();
  const auto other =
      raw(BlobBuilder({kMsOfDay}).entry(stock_record("B"), fit_block({{2}})).build());
  auto r = decode_to_file(other, SecType::STOCK, real, FlatFileFormat::Csv, gate);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(real), "symbol,ms_of_day\nA,1\n");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  // A leftover replacing file would make this five.
  EXPECT_EQ(files, 4u);  // two blobs, real.csv, link.csv
}

TEST_F(Drivers, OutputPathErrorsNameThePath) {
  const auto in = raw(BlobBuilder({kMsOfDay}).entry(stock_record("A"), fit_block({{1}})).build());
  const auto a_dir = dir_ / "a_dir";
  std::filesystem::create_directory(a_dir);
  const auto a_file = dir_ / "a_file";
  write_bytes(a_file, {'f'});
  struct Case {
    std::filesystem::path out;
    std::errc code;
    std::string detail;
  };
  const Case cases[] = {
      {a_dir, std::errc::is_a_directory,
       "flatfiles: output path " + error::quoted(a_dir.native()) + " is a directory"},
      {a_file / "x.csv", std::errc::not_a_directory,
       "flatfiles: output path " + error::quoted((a_file / "x.csv").native()) +
           ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.string());
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type. Running both through the same cases holds the check made ahead of a download to the
    // same errors as the decode itself.
    for (auto* check : {+[](const std::filesystem::path& raw_in, const std::filesystem::path& out) {
                          return decode_to_file(raw_in, SecType::STOCK, out, FlatFileFormat::Csv);
                        },
                        +[](const std::filesystem::path&, const std::filesystem::path& out) {
                          return writer::check_output_target(out);
                        }}) {
      auto r = check(in, c.out);
      ASSERT_FALSE(r);
      const auto* io = r.error().get_if<Error::Io>();
      ASSERT_NE(io, nullptr) << r.error().to_string();
      EXPECT_EQ(io->error.code, c.code);
      EXPECT_EQ(io->error.detail, c.detail);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(a_dir));
  EXPECT_EQ(read_text(a_file), "f");
  // Directories still to be made are the download's to make.
  EXPECT_TRUE(writer::check_output_target(a_dir / "new" / "sub" / "x.csv"));
  EXPECT_TRUE(writer::check_output_target("relative.csv"));
}

TEST_F(Drivers, AWriteFailureNamesTheOutputAndKeepsTheEarlierFile) {
  // Under a file-size limit the rows stop fitting: the earlier file stays whole. In a child,
  // so that the limit holds for nothing else.
  BlobBuilder b({kMsOfDay});
  Bytes block;
  for (int i = 0; i < 2000; ++i) {
    const Bytes row = fit_block({{34200000}});
    block.insert(block.end(), row.begin(), row.end());
  }
  b.entry(stock_record("AAPL"), block);
  const auto in = raw(b.build());
  const auto out = dir_ / "day.csv";
  const std::string earlier(100, 'e');
  write_bytes(out, std::vector<std::uint8_t>(earlier.begin(), earlier.end()));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the child. A
  // failed assertion in the child would not reach the parent's results, so the outcome is sent as
  // text through the pipe, to which the file-size limit does not apply. Ending with _exit keeps
  // the child from returning into the test runner.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = decode_to_file(in, SecType::STOCK, out, FlatFileFormat::Csv);
    const std::string text = r ? std::string("ok") : r.error().to_string();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reading ends when no write end of the pipe is open any more. The parent's own copy must be
  // closed first, or this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(text, "IO error: flatfiles: cannot write " + error::quoted(out.native()) +
                      ": File too large (os error 27)");
  EXPECT_EQ(read_text(out), earlier);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  }
}

TEST_F(Drivers, APathHoldingANulOpensNothing) {
  // Cut at the NUL, the first would decode blob*.bin and the second truncate keep.csv.
  const auto in = raw(BlobBuilder({kMsOfDay}).entry(stock_record("A"), fit_block({{1}})).build());
  const auto keep = dir_ / "keep.csv";
  write_bytes(keep, {'k'});
  // The explicit length is needed, since a string built from the literal alone would stop at the
  // leading NUL and be empty.
  auto cut = [](const std::filesystem::path& p) { return p.native() + std::string("\0.x", 3); };
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {cut(in), dir_ / "out.csv"}, {in, cut(keep)}};
  for (const auto& [from, to] : cases) {
    auto r = decode_to_file(from, SecType::STOCK, to, FlatFileFormat::Csv);
    ASSERT_FALSE(r);
    const auto* io = r.error().get_if<Error::Io>();
    ASSERT_NE(io, nullptr) << r.error().to_string();
    EXPECT_EQ(io->error.code, std::errc::invalid_argument);
    EXPECT_TRUE(io->error.detail.view().ends_with("contains an embedded null byte")) << io->error.detail.str();
  }
  auto m = decode_to_memory(cut(in), SecType::STOCK);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is<Error::Io>());
  EXPECT_EQ(read_text(keep), "k");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.csv"));
}

TEST_F(Drivers, JsonLinesWriteFailures) {
  // STOCK rows with only a price type: each line is {"symbol":"<root>"} and "\n", so a root of
  // 242 bytes makes 256-byte lines and 4095 of them leave 256 bytes of the 1 MiB buffer free.
  // The next object then fills it exactly (the line end's write fails) or overflows it by one
  // byte (the object's write fails); a small output fails only when it is written out at the end.
  const std::string root(242, 'R');
  // The write error names the file.
  const std::string no_space =
      "flatfiles: cannot write \"/dev/full\": " +
      error::to_string(error::IoError{std::make_error_code(std::errc::no_space_on_device), {}});
  struct Case {
    std::size_t last_root;
    std::size_t rows;
    bool encode;  // an encode failure, else Error::Io
  };
  // An object is its root plus 13 bytes. A root of 243 gives 256, filling the free space exactly;
  // 244 gives 257, one too many. The third case writes 256 + 15 = 271 bytes, far below the buffer
  // size, so nothing reaches the device until the end.
  for (const Case c : {Case{243, 4095, false}, Case{244, 4095, true}, Case{1, 1, false}}) {
    SCOPED_TRACE(c.last_root);
    BlobBuilder b({kPriceType});
    Bytes block;
    for (std::size_t i = 0; i < c.rows; ++i) {
      // The first row sets price type 8 and the later ones add 0, keeping the type valid through
      // all the rows.
      const Bytes row = i == 0 ? fit_block({{8}}) : fit_block({{0}});  // unchanged rows
      block.insert(block.end(), row.begin(), row.end());
    }
    b.entry(stock_record(root), block);
    b.entry(stock_record(std::string(c.last_root, 'L')), fit_block({{8}}));
    // Writes to /dev/full fail with "no space left on device", so the moment of failure depends on
    // when the buffer is written out and not on the disk.
    auto r = decode_to_file(raw(b.build()), SecType::STOCK, "/dev/full", FlatFileFormat::Jsonl);
    ASSERT_FALSE(r);
    if (c.encode) {
      const auto* cfg = r.error().get_if<Error::Config>();
      ASSERT_NE(cfg, nullptr) << r.error().to_string();
      EXPECT_TRUE(std::holds_alternative<error::ConfigErrorKind::Internal>(cfg->kind.value));
      EXPECT_EQ(cfg->message, "flatfiles: jsonl encode failed: " + no_space);
    } else {
      const auto* io = r.error().get_if<Error::Io>();
      ASSERT_NE(io, nullptr) << r.error().to_string();
      EXPECT_EQ(io->error.code, std::errc::no_space_on_device);
    }
  }
}

TEST_F(Drivers, OverflowTextsDifferBetweenDrivers) {
  {
    // 20 + INT64_MAX still fits; adding the second INT64_MAX does not.
    const Bytes both_huge = BlobBuilder({}).header(INT64_MAX, INT64_MAX);
    auto f2 = decode_to_file(raw(both_huge), SecType::STOCK, dir_ / "o.csv", FlatFileFormat::Csv);
    ASSERT_FALSE(f2);
    EXPECT_EQ(message_of(f2.error()),
              "flatfiles: header lengths overflow usize (data_start=9223372036854775827, "
              "data_byte_len=9223372036854775807)");
    auto m = decode_to_memory(raw(both_huge), SecType::STOCK);
    ASSERT_FALSE(m);
    EXPECT_EQ(message_of(m.error()), "flatfiles: header lengths overflow usize");
  }
}

TEST(FlatFileFormatPaths, EnsureExtension) {
  struct Case {
    const char* in;
    FlatFileFormat f;
    const char* out;
  };
  // An extension is added only where the last path component has none. A trailing dot counts as an
  // extension, a leading dot does not, and a dot in a directory name is ignored. Paths without a
  // real file name, such as the empty path, "/" and "d/..", come back unchanged.
  for (auto c : {Case{"out", FlatFileFormat::Csv, "out.csv"},
                 Case{"out", FlatFileFormat::Jsonl, "out.jsonl"},
                 Case{"d/out.txt", FlatFileFormat::Csv, "d/out.txt"},
                 Case{"out.", FlatFileFormat::Csv, "out."},
                 Case{".hidden", FlatFileFormat::Csv, ".hidden.csv"},
                 Case{"a.b/out", FlatFileFormat::Jsonl, "a.b/out.jsonl"},
                 Case{"", FlatFileFormat::Csv, ""}, Case{"/", FlatFileFormat::Csv, "/"},
                 Case{"d/..", FlatFileFormat::Csv, "d/.."}}) {
    EXPECT_EQ(format::ensure_extension(c.in, c.f).native(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quotarch::flatfiles
