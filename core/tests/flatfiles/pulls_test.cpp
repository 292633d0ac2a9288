/*
 * Runs whole flat-file pulls against a StandIn peer and checks both what the caller gets and what
 * stays on disk. A test gives the peer a blob or a script, then awaits a pull with run() or spawns
 * it to abort it midway. Results are compared with the text or rows that the peer's builder made
 * from the same description, and folders with exact lists of names. The fixture starts a peer for
 * each test and points TMPDIR at a folder of its own, so leftovers can be found. Some tests also
 * count connections, to show that a pull failed before reaching the network.
 */
#include "flatfiles/pulls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "blob_builder.h"
#include "error/text.h"
#include "messages.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace quotarch::flatfiles::decoded {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::creds;
using testing::eventually;
using testing::message_of;
using testing::read_text;
using testing::run;
using testing::StandIn;
using testing::TempDir;

// One attempt unless told otherwise, so that a provoked failure reaches the caller instead of
// being retried and the connection counts are exact.
config::FlatFilesConfig quick(std::uint32_t attempts = 1) {
  config::FlatFilesConfig c;
  c.max_attempts = attempts;
  c.initial_backoff = config::Duration::from_millis(10);
  c.max_backoff = config::Duration::from_millis(10);
  return c;
}

// The rows as the stand-in's builder describes them.
json rows_json(const FlatFileRows& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    json row = {{"symbol", r.symbol}};
    // An absent part leaves its key out; a null in its place would not compare equal to a row
    // without the key.
    if (r.expiration) row["expiration"] = *r.expiration;
    if (r.strike) row["strike"] = *r.strike;
    if (r.right) row["right"] = std::string(1, *r.right);
    json fields = json::array();
    for (std::size_t j = 0; j < r.field_count(); ++j) {
      const FlatFileField f = r.field(j);
      if (const auto* p = std::get_if<FlatFileValue::Price>(&f.value.v)) {
        // The kind is spelled out beside the value because the json library takes 5 and 5.0 as
        // equal, so a price returned as an integer could slip through.
        fields.push_back({std::string(f.name), "price", p->value});
      } else {
        fields.push_back({std::string(f.name), "int", std::get<FlatFileValue::Int>(f.value.v).value});
      }
    }
    row["fields"] = fields;
    out.push_back(row);
  }
  return out;
}

// Files of the temporary directory whose names start like a temporary blob's.
std::vector<std::filesystem::path> temp_blobs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // rfind from position 0 can match only there, which makes it a test for a prefix.
    if (e.path().filename().string().rfind("quotarch-flatfiles-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The names in a directory, sorted, with a side file's or a temporary's 12 random hex digits
// shown as "*": "day.csv.*.raw".
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    for (const char* suffix : {".raw", ".tmp"}) {
      // 17 characters are the dot, the 12 digits and the 4 of the suffix.
      // "day.csv.0123456789ab.raw" has 24, so at is 7, the first character after it that is no hex
      // digit is the dot at 20, and the result is "day.csv.*.raw". A plain "day.csv.raw" is too
      // short and stays.
      const std::size_t at = name.size() >= 17 ? name.size() - 17 : std::string::npos;
      if (at != std::string::npos && name.compare(name.size() - 4, 4, suffix) == 0 && name[at] == '.' &&
          name.find_first_not_of("0123456789abcdef", at + 1) == name.size() - 4) {
        name = name.substr(0, at) + ".*" + suffix;
      }
    }
    out.push_back(name);
  }
  // Directory iteration has no fixed order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The side files of `dir` whose name starts with `stem_ext` ("day.csv").
std::vector<std::filesystem::path> side_files(const std::filesystem::path& dir, const std::string& stem_ext) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The exact length keeps out a plain "day.csv.raw", which may be a user's own file and is not
    // a side file of a pull.
    if (name.rfind(stem_ext + ".", 0) == 0 && name.size() == stem_ext.size() + 17 &&
        name.compare(name.size() - 4, 4, ".raw") == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

// The second root holds a double quote, which JSON output has to escape, and the price type in
// column 4 goes from 8 to 1 in the last row of the first entry.
const json kStockSpec = json::parse(R"({
  "sec": "STOCK", "columns": [1, 132, 134, 4],
  "entries": [
    {"root": "AAPL", "rows": [[34200000, 100, 15025, 8], [34200100, 5, 15030, 8], [34200100, 5, 1, 1]]},
    {"root": "Q\"T", "rows": [[34300000, 7, 15025, 10]]}
  ]})");

TEST(FlatFilePaths, FinalAndSidePaths) {
  struct Case {
    const char* requested;
    FlatFileFormat format;
    const char* final_path;
    const char* side;
  };
  // The final path gets the format's extension only when the request has none, so day.txt stays as
  // asked. The side name swaps the last extension for the format's and adds .raw: day.tar.gz gives
  // day.tar.jsonl.raw. A leading dot starts no extension, so .hidden gains one, while the bare dot
  // that ends "out." counts as one.
  const std::vector<Case> cases = {
      {"out/day", FlatFileFormat::Csv, "out/day.csv", "out/day.csv.raw"},
      {"out/day", FlatFileFormat::Jsonl, "out/day.jsonl", "out/day.jsonl.raw"},
      {"out/day.txt", FlatFileFormat::Csv, "out/day.txt", "out/day.csv.raw"},
      {"out/day.tar.gz", FlatFileFormat::Jsonl, "out/day.tar.gz", "out/day.tar.jsonl.raw"},
      {"out.", FlatFileFormat::Csv, "out.", "out.csv.raw"},
      {".hidden", FlatFileFormat::Csv, ".hidden.csv", ".hidden.csv.raw"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_paths(c.requested, c.format);
    EXPECT_EQ(plan.final_path, c.final_path) << c.requested;
    EXPECT_EQ(plan.side_file, c.side) << c.requested;
  }
  testing::ScopedEnv tmp("TMPDIR", "/some/dir");
  auto a = temporary_blob_path(SecType::OPTION, ReqType::TRADE_QUOTE, "20240315");
  auto b = temporary_blob_path(SecType::OPTION, ReqType::TRADE_QUOTE, "20240315");
  ASSERT_TRUE(a && b);
  // Two pulls of the same day have equal arguments, so only the random part keeps them from
  // sharing a blob.
  EXPECT_NE(*a, *b);
  const std::string name = a->filename().string();
  const std::string prefix = "quotarch-flatfiles-OPTION-TRADE_QUOTE-20240315-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u);
  const std::string uuid = name.substr(prefix.size(), 32);
  EXPECT_EQ(name.substr(prefix.size() + 32), ".raw");
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The version is the 13th hex digit of a UUID, which is index 12 when the dashes are left out.
  EXPECT_EQ(uuid[12], '4');  // version 4
  EXPECT_EQ(a->parent_path(), "/some/dir");
}

// dir takes the outputs and tmp the temporary blobs, so that each can be listed without the
// other's files. The test framework builds a new fixture for each test, so neither files nor
// connection counts carry over.
struct Pulls : ::testing::Test {
  void SetUp() override {
    peer = StandIn::start();
    ASSERT_TRUE(peer);
    std::filesystem::create_directories(tmp.path() / "t");
  }
  std::unique_ptr<StandIn> peer;
  TempDir dir;
  TempDir tmp;
  // Has to follow tmp, whose path it reads; being last, it is also destroyed before tmp. The
  // folder t that it names is created in SetUp.
  testing::ScopedEnv tmpdir{"TMPDIR", (tmp.path() / "t").string()};
};

TEST_F(Pulls, ToPathWritesTheBuildersTextAndDropsTheSideFile) {
  // The peer returns the expected texts along with the blob it is going to serve, so they come
  // from its builder and not from the decoder under test.
  const json option = peer->blob(json{{"generate", {{"contracts", 4}, {"rows", 30}, {"seed", 3}}}});
  auto jsonl = run(flatfile_request_with_config(creds(), SecType::OPTION, ReqType::QUOTE, "20240315",
                                                dir / "out/day", FlatFileFormat::Jsonl, quick()));
  ASSERT_TRUE(jsonl) << jsonl.error().to_string();
  // The request had no extension and the folder "out" did not exist, so the pull has to add the
  // one and create the other.
  EXPECT_EQ(*jsonl, dir / "out/day.jsonl");
  EXPECT_EQ(read_text(*jsonl), option["jsonl"].get<std::string>());
  EXPECT_FALSE(std::filesystem::exists(dir / "out/day.jsonl.raw"));

  const json stock = peer->blob(kStockSpec);
  // What stands at the side file's plain name, a user's file or a link planted by anyone who
  // may write the folder, is neither written, followed nor removed: the pull's side file has a
  // name of its own.
  testing::write_bytes(dir / "out/day.csv.raw", {'x'});
  testing::write_bytes(dir / "victim.txt", {'v'});
  std::filesystem::create_symlink(dir / "victim.txt", dir / "out/day.jsonl.raw");
  auto csv = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                              dir / "out/day.txt", FlatFileFormat::Csv, quick()));
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(*csv, dir / "out/day.txt");
  EXPECT_EQ(read_text(*csv), stock["csv"].get<std::string>());
  // The plain side name of this pull is day.jsonl.raw, where the link stands. It also replaces the
  // day.jsonl that the first pull wrote.
  auto again = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                                dir / "out/day", FlatFileFormat::Jsonl, quick()));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(read_text(dir / "out/day.csv.raw"), "x");
  EXPECT_EQ(read_text(dir / "victim.txt"), "v");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "out/day.jsonl.raw"));
  // A side file left by one of the pulls would appear here as "day.csv.*.raw" or
  // "day.jsonl.*.raw", so the list also shows that theirs are gone.
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"day.csv.raw", "day.jsonl", "day.jsonl.raw",
                                                            "day.txt"}));
}

TEST_F(Pulls, DecodedRowsMatchTheBuilderAndConcurrentPullsShareNoFile) {
  const json option = peer->blob(json{{"generate", {{"contracts", 5}, {"rows", 200}, {"seed", 11}}}});
  // Both pulls ask for the same type, request and date at the same time, the case in which a name
  // built from the arguments alone would collide.
  auto one = runtime::spawn(flatfile_request_decoded_with_config(creds(), SecType::OPTION,
                                                                 ReqType::QUOTE, "20240315", quick()));
  auto two = runtime::spawn(flatfile_request_decoded_with_config(creds(), SecType::OPTION,
                                                                 ReqType::QUOTE, "20240315", quick()));
  for (auto* h : {&one, &two}) {
    auto r = h->join_blocking();
    // The outer result tells whether the task ran to its end, the inner one whether the pull
    // succeeded; both are checked before the rows are read.
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ(rows_json(**r), option["rows"]);
  }
  EXPECT_TRUE(temp_blobs(tmp.path() / "t").empty());

  const json stock = peer->blob(kStockSpec);
  auto rows = run(flatfile_request_decoded_with_config(creds(), SecType::STOCK, ReqType::TRADE,
                                                       "20240315", quick()));
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows_json(*rows), stock["rows"]);
}

TEST_F(Pulls, FailuresLeaveTheSideFileAndNoTemporaryBlob) {
  const json stock = peer->blob(kStockSpec);
  // A blob one byte short of its announced end.
  std::string bytes = read_text(stock["path"].get<std::string>());
  bytes.pop_back();
  testing::write_bytes(dir / "short.raw", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // The file is served as it stands, so the transfer itself ends well and the failure arises in
  // the decode, when the downloaded bytes are already on disk.
  peer->command("serve_file", {{"path", (dir / "short.raw").string()}});

  auto to_path = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                                  dir / "day", FlatFileFormat::Csv, quick()));
  ASSERT_FALSE(to_path);
  EXPECT_EQ(message_of(to_path.error()).rfind("flatfiles: blob truncated", 0), 0u)
      << to_path.error().to_string();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"day.csv.*.raw", "short.raw"}));
  const auto kept = side_files(dir.path(), "day.csv");
  ASSERT_EQ(kept.size(), 1u);
  // The kept file holds just what the peer sent, one byte short, and not a repaired or partly
  // decoded form of it.
  EXPECT_EQ(read_text(kept[0]), bytes);

  // The same blob pulled into memory: here the error names no kept file, so the temporary blob has
  // to go even though the decode failed.
  auto decoded = run(flatfile_request_decoded_with_config(creds(), SecType::STOCK, ReqType::TRADE,
                                                          "20240315", quick()));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(message_of(decoded.error()).rfind("flatfiles: blob truncated", 0), 0u);
  EXPECT_TRUE(temp_blobs(tmp.path() / "t").empty());

  // A refused request: the temporary blob (already created) goes too.
  peer->scripts(json::array({{{"before", json::array({{{"code", 101}, {"text", "no"}}})}}}));
  auto refused = run(flatfile_request_decoded_with_config(creds(), SecType::STOCK, ReqType::TRADE,
                                                          "20240315", quick()));
  ASSERT_FALSE(refused);
  // Polled, which allows the removal to come a moment after the result.
  EXPECT_TRUE(eventually([&] { return temp_blobs(tmp.path() / "t").empty(); }));

  for (const char* date : {"2024-03-15", "../x"}) {
    auto bad = run(flatfile_request_decoded_with_config(creds(), SecType::STOCK, ReqType::TRADE, date,
                                                        quick()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(message_of(bad.error()).rfind("flatfiles.date: ", 0), 0u);
  }
  // The three are the truncated pull to a path, the truncated one into memory and the refused one.
  // The two bad dates add none, as they are turned down before a connection is opened.
  EXPECT_EQ(peer->connections(), 3);
  EXPECT_TRUE(temp_blobs(tmp.path() / "t").empty());
}

TEST_F(Pulls, AFailedPullKeepsTheEarlierOutput) {
  // A good pull first; then a day whose second entry holds price type 25.
  peer->blob(kStockSpec);
  auto first = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                                dir / "day", FlatFileFormat::Csv, quick()));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string earlier = read_text(dir / "day.csv");
  peer->blob(json::parse(R"({
    "sec": "STOCK", "columns": [1, 134, 4],
    "entries": [{"root": "A", "rows": [[1, 100, 8]]}, {"root": "B", "rows": [[2, 100, 25]]}]})"));
  // Entry A is good and stands before B, so a decode that wrote straight into day.csv would have
  // lost the earlier text by the time it met type 25.
  auto failed = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE,
                                                 "20240315", dir / "day", FlatFileFormat::Csv,
                                                 quick()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(dir / "day.csv"), earlier);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"day.csv", "day.csv.*.raw"}));
  // The whole day whose decode failed is kept, and the error says where.
  const auto kept = side_files(dir.path(), "day.csv");
  ASSERT_EQ(kept.size(), 1u);
  // The random part of the name cannot be foretold, so the expected text is built from the file
  // found in the folder.
  EXPECT_EQ(message_of(failed.error()),
            "flatfile price_type 25 outside valid range [0, 19]; the downloaded day is kept in " +
                error::quoted(kept[0].native()));
}

TEST_F(Pulls, APullAbandonedDuringTheDecodeReplacesNothing) {
  // A day large enough that its decode is still running when the caller gives up.
  testing::BlobBuilder big({1, 101, 103, 107});
  testing::Bytes block;
  const testing::Bytes row = testing::fit_block({{34200000, 5, 15025, 15030}});
  // Repeating one encoded row is enough, because the decoded values are not compared; only the
  // time that the decode takes matters.
  for (int i = 0; i < 400000; ++i) block.insert(block.end(), row.begin(), row.end());
  big.entry(testing::stock_record("AAPL"), block);
  testing::write_bytes(dir / "big.raw", big.build());
  peer->command("serve_file", {{"path", (dir / "big.raw").string()}});
  testing::write_bytes(dir / "day.csv", {'o', 'l', 'd'});
  // A .tmp file beside the output is the sign that the decode is under way; day.csv keeps its old
  // bytes meanwhile.
  const auto replacing = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() == ".tmp") return true;
    }
    return false;
  };
  auto task = runtime::spawn(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE,
                                                          "20240315", dir / "day",
                                                          FlatFileFormat::Csv, quick()));
  // The decode has begun once its file exists beside the output.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!replacing() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // If the decode did not start within the 60 seconds, the test fails here instead of aborting a
  // pull that is still downloading.
  ASSERT_TRUE(replacing());
  task.abort();
  // The join is part of the check: the folder is listed right after it without polling, so the
  // clean-up has to be complete when the task ends.
  auto r = task.join_blocking();
  // The abort can lose the race against a decode that is just ending. The new output is then
  // rightly in place and there is nothing left to check, so the test is skipped and not failed.
  if (r && *r) GTEST_SKIP() << "the decode ended before the abort";
  // The decode stopped at its next block, and by the time the pull ended its temporary output
  // and its side file were gone: a program that exits now leaves nothing behind.
  EXPECT_FALSE(replacing());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.raw", "day.csv"}));
  EXPECT_EQ(read_text(dir / "day.csv"), "old");
  std::filesystem::remove(dir / "big.raw");
}

TEST_F(Pulls, AnOutputThatCannotBePutInPlaceFailsBeforeAnyConnection) {
  peer->blob(kStockSpec);
  // Left empty, so that the check at the end can show that no pull put a file into it.
  std::filesystem::create_directories(dir / "day.csv");
  // A plain file that one case uses as a folder: looking up file/day.csv then fails with ENOTDIR,
  // which is error 20.
  testing::write_bytes(dir / "file", {'f'});
  struct Case {
    std::filesystem::path path;
    std::string detail;
  };
  std::filesystem::create_symlink(dir / "nowhere.csv", dir / "gone.csv");
  const std::string long_name(252, 'n');  // 256 bytes with its extension
  const Case cases[] = {
      {dir / "day", "flatfiles: output path " + error::quoted((dir / "day.csv").native()) +
                        " is a directory"},
      // Followed, it would create a file wherever the link points.
      {dir / "gone", "flatfiles: output path " + error::quoted((dir / "gone.csv").native()) +
                         " is a symbolic link to " + error::quoted((dir / "nowhere.csv").native()) +
                         ", which does not exist"},
      {dir / long_name, "flatfiles: output path " + error::quoted((dir / (long_name + ".csv")).native()) +
                            ": the name is longer than 255 bytes"},
      {dir / "file/day.csv", "flatfiles: output path " +
                                 error::quoted((dir / "file/day.csv").native()) +
                                 ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                              c.path, FlatFileFormat::Csv, quick()));
    ASSERT_FALSE(r);
    const auto* io = r.error().get_if<Error::Io>();
    ASSERT_NE(io, nullptr) << r.error().to_string();
    // The detail is compared in full: it has to name the final path, extension included, and not
    // just the path that was asked for.
    EXPECT_EQ(io->error.detail, c.detail);
  }
  if (::geteuid() != 0) {  // permission bits do not hold for root
    // Mode 0555 lets the folder be entered and listed but nothing be created in it. It goes back
    // to 0755 right after the pull, before an assertion can leave the test early.
    std::filesystem::create_directories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0555);
    auto r = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                              dir / "locked/day", FlatFileFormat::Csv, quick()));
    ::chmod((dir / "locked").c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "IO error: flatfiles: output path " +
                  error::quoted((dir / "locked/day.csv").native()) + ": cannot create files in " +
                  error::quoted((dir / "locked").native()) + ": Permission denied (os error 13)");
  }
  // Counted once for all the cases above: each of them has to fail on a look at the file system
  // alone, before a day is downloaded that could not be stored.
  EXPECT_EQ(peer->connections(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "day.csv"));
}

// A name as long as the system takes still gets its side file and its temporary, whose stems
// are cut to fit; the output replaced carries its owner, group and mode over where the process
// may set them.
TEST_F(Pulls, LongNamesAndTheReplacedFilesOwner) {
  const json stock = peer->blob(kStockSpec);
  // A side file adds 17 characters to the output's name, so 238 is the longest that fits into 255
  // uncut. All three sizes are beyond that: 240 would give 257, and 255 leaves no room at all.
  for (std::size_t size : {240u, 251u, 255u}) {
    const std::string name = std::string(size - 4, 'd') + ".csv";
    auto r = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                              dir / name, FlatFileFormat::Csv, quick()));
    ASSERT_TRUE(r) << size << ": " << r.error().to_string();
    EXPECT_EQ(read_text(dir / name), stock["csv"].get<std::string>());
    // Exactly one name may be left; a side file or temporary with a shortened stem would show up
    // as a second.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    std::filesystem::remove(dir / name);
  }
  // The long names have been checked by now; only the part about the owner needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
  testing::write_bytes(dir / "theirs.csv", {'o'});
  // Plain numbers need no account on the system, and they differ from root's, so a newly created
  // file would not have them by chance.
  ASSERT_EQ(::chown((dir / "theirs.csv").c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod((dir / "theirs.csv").c_str(), 0640), 0);
  auto r = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                            dir / "theirs", FlatFileFormat::Csv, quick()));
  ASSERT_TRUE(r) << r.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "theirs.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_text(dir / "theirs.csv"), stock["csv"].get<std::string>());
}

TEST_F(Pulls, ToPathRefusesANulOrANamelessPathBeforeAnyConnection) {
  peer->blob(kStockSpec);
  testing::write_bytes(dir / "keep.txt", {'k', 'e', 'e', 'p'});
  // The length is given because a string built from the bare literal would end at the NUL; the 5
  // are the NUL and ".csv".
  const auto keep_nul = (dir / "keep.txt").native() + std::string("\0.csv", 5);
  // Appending an empty path leaves a trailing slash, so the path names a folder with no file name
  // after it.
  const auto dir_slash = (dir.path() / "").native();
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      // Cut at the NUL, the side file, the output and the removed side file are all keep.txt.
      {keep_nul, "path " + error::quoted(keep_nul) + " contains an embedded null byte"},
      // With no final component the side file would be ".csv.raw" in the working directory.
      {"", "flatfiles: output path \"\" names no file"},
      {"/", "flatfiles: output path \"/\" names no file"},
      {"..", "flatfiles: output path \"..\" names no file"},
      {dir_slash, "flatfiles: output path " + error::quoted(dir_slash) + " names no file"},
  };
  for (const auto& c : cases) {
    // Both formats are tried, since the extension added and the side file's name depend on the
    // format.
    for (auto format : {FlatFileFormat::Csv, FlatFileFormat::Jsonl}) {
      auto r = run(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE, "20240315",
                                                c.path, format, quick()));
      ASSERT_FALSE(r) << c.text;
      const auto* io = r.error().get_if<Error::Io>();
      ASSERT_NE(io, nullptr) << r.error().to_string();
      // The code is checked beside the text, so that a caller can tell a bad path from a failure
      // of the disk without reading the message.
      EXPECT_EQ(io->error.code, std::errc::invalid_argument);
      EXPECT_EQ(io->error.detail, c.text);
    }
  }
  EXPECT_EQ(peer->connections(), 0);
  EXPECT_EQ(read_text(dir / "keep.txt"), "keep");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  // These names are relative, so they are looked up in the working directory, which the listing of
  // dir above does not cover.
  for (const char* side : {".csv.raw", ".jsonl.raw", "..csv.raw", "..jsonl.raw"}) {
    EXPECT_FALSE(std::filesystem::exists(side)) << side;
  }
}

// A to-path pull's side file is as private as a temporary blob, and a pull given up during the
// download removes it before it ends.
TEST_F(Pulls, SideFileIsPrivateAndGoesWithAnAbandonedDownload) {
  peer->blob(kStockSpec);
  // Small chunks with a pause after them stretch the download, so that the side file can be found
  // and the task aborted while data is still arriving.
  peer->scripts(json::array({{{"chunk_size", 16}, {"chunk_delay_ms", 200}}}));
  // A mask of 0 takes nothing away from the mode asked for, so the 0600 seen below has to come
  // from the code that creates the file. The mask belongs to the whole process and is put back
  // once the file exists.
  const mode_t old_mask = ::umask(0);
  auto task = runtime::spawn(flatfile_request_with_config(creds(), SecType::STOCK, ReqType::TRADE,
                                                          "20240315", dir / "day",
                                                          FlatFileFormat::Csv, quick()));
  std::vector<std::filesystem::path> files;
  // The task runs beside this thread, so its file appears some time after the spawn. The last
  // listing stays in files for the checks that follow.
  ASSERT_TRUE(eventually([&] {
    files = side_files(dir.path(), "day.csv");
    return !files.empty();
  }));
  ::umask(old_mask);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this name would be seen as one and fail the
  // S_ISREG check.
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  task.abort();
  (void)task.join_blocking();
  // Checked straight after the join, with no polling. An empty folder rules out the side file, a
  // temporary and a partial output at once.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Pulls, TemporaryBlobIsPrivateAndCancellingDropsTheConnection) {
  peer->blob(kStockSpec);
  // The scripted silence keeps the pull waiting in its download, with the temporary blob already
  // on disk, until the abort.
  peer->scripts(json::array({{{"silent", "download"}}}));
  const mode_t old_mask = ::umask(0);
  auto task = runtime::spawn(flatfile_request_decoded_with_config(creds(), SecType::STOCK,
                                                                  ReqType::TRADE, "20240315", quick()));
  std::vector<std::filesystem::path> files;
  ASSERT_TRUE(eventually([&] {
    files = temp_blobs(tmp.path() / "t");
    return !files.empty();
  }));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  task.abort();
  (void)task.join_blocking();
  // Asks the peer, since only the other end can tell that the socket was really closed. An entry
  // with an "event" key among its frames is taken as the sign.
  auto closed = [&] {
    for (const auto& f : peer->frames()) {
      if (f.contains("event")) return true;
    }
    return false;
  };
  // The peer notices the close a moment later, hence the polling with a limit of 5 seconds.
  EXPECT_TRUE(eventually(closed, 5s)) << "the stand-in still holds the connection";
  EXPECT_TRUE(temp_blobs(tmp.path() / "t").empty());
}

}  // namespace
}  // namespace quotarch::flatfiles::decoded
