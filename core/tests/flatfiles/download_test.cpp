#include "flatfiles/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "error/text.h"
#include "flatfiles/framing.h"
#include "flatfiles/io_kind.h"
#include "messages.h"
#include "observability/testing.h"
#include "stand_in.h"
#include "temp_dir.h"

namespace quotarch::flatfiles::request {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::creds;
using testing::message_of;
using testing::read_text;
using testing::run;
using testing::StandIn;
using testing::TempDir;

// Back-offs of 10 to 20 ms keep tests that retry short; the attempt count is what tests vary.
config::FlatFilesConfig quick(std::uint32_t attempts = 3) {
  config::FlatFilesConfig c;
  c.max_attempts = attempts;
  c.initial_backoff = config::Duration::from_millis(10);
  c.max_backoff = config::Duration::from_millis(20);
  return c;
}

// Runs one download to its end, with request type and date fixed, so tests differ only in output
// path, retry settings and tuning.
Result<std::filesystem::path> pull(const std::filesystem::path& out, config::FlatFilesConfig c = quick(),
                                   Tuning t = {}) {
  return run(flatfile_request_raw_with_config(creds(), c, SecType::OPTION, ReqType::QUOTE, "20240315",
                                              out, t));
}

// Request ids of the recorded request frames, in order.
std::vector<std::int64_t> request_ids(StandIn& peer) {
  std::vector<std::int64_t> ids;
  for (const auto& f : peer.frames()) {
    if (f.value("code", -1) == 217) ids.push_back(f["id"].get<std::int64_t>());
  }
  return ids;
}

// Points into the error passed in, so that error has to outlive the result. Gives null for an
// error of another kind.
const FlatFilesUnavailableReason::Variant* reason_of(const Error& e) {
  const auto* ff = e.get_if<Error::FlatFilesUnavailable>();
  return ff ? &ff->reason.value : nullptr;
}

// Every test gets its own peer and directory, so connection counts and recorded frames start from
// nothing.
struct Download : ::testing::Test {
  void SetUp() override {
    peer = StandIn::start();
    ASSERT_TRUE(peer);
    // The generated blob is what the peer serves unless a test tells it otherwise; served() reads
    // the same bytes back for comparison.
    blob = peer->blob(json{{"generate", {{"contracts", 3}, {"rows", 40}, {"seed", 7}}}});
  }
  std::string served() { return read_text(blob["path"].get<std::string>()); }

  std::unique_ptr<StandIn> peer;
  json blob;
  TempDir dir;
};

TEST_F(Download, WritesTheBlobAndUsesConsecutiveIds) {
  // Chunks of 100 bytes, a code-100 frame with a foreign id before them (skipped).
  peer->scripts(json::array({{{"chunk_size", 100},
                              {"before", json::array({{{"code", 100}, {"id", "foreign"}}})}}}));
  // Neither sub nor sub/dir exists yet, so the download has to create the parent directories.
  const auto out = dir / "sub/dir/day.raw";
  auto first = pull(out);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, out);
  EXPECT_EQ(read_text(out), served());
  // The script list was used up by the first connection; this one gets the peer's plain behaviour
  // and replaces the file.
  auto second = pull(out);
  ASSERT_TRUE(second) << second.error().to_string();
  const auto ids = request_ids(*peer);
  ASSERT_EQ(ids.size(), 2u);
  // The id counter goes on across separate calls rather than starting again with each one.
  EXPECT_EQ(ids[1], ids[0] + 1);
  const auto text = peer->frames();
  std::string request;
  for (const auto& f : text) {
    if (f.value("code", -1) == 217) {
      const std::string hex = f["payload"];
      // The peer records payloads as hex text, two digits for a byte.
      for (std::size_t i = 0; i < hex.size(); i += 2) request.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      break;
    }
  }
  EXPECT_EQ(request, "MSG_CODE=217&id=" + std::to_string(ids[0]) +
                         "&start_date=20240315&REQ=101&SEC=OPTION&rth=true&ivl=0");
}

TEST_F(Download, EmptyBlobGivesAnEmptyFile) {
  testing::write_bytes(dir / "empty", {});
  peer->command("serve_file", {{"path", (dir / "empty").string()}});
  const auto out = dir / "empty.raw";
  // Old content is put there first: even when no data arrives, the file must be truncated and not
  // left as it was.
  testing::write_bytes(out, {'o', 'l', 'd'});
  auto r = pull(out);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
}

TEST_F(Download, TruncatedStreamIsRetriedWithANewIdAndRewritesTheFile) {
  // The stream is cut both without and with the TLS closing alert. An orderly close in the middle
  // of the data has to count as truncation just the same.
  for (bool notify : {false, true}) {
    // Clears the frames recorded in the previous round, so exactly two ids are expected below.
    peer->command("reset");
    // The first connection breaks off after three chunks and the second serves the blob in full.
    peer->scripts(json::array({{{"chunk_size", 100}, {"close_after_chunks", 3}, {"close_notify", notify}},
                               json::object()}));
    const auto out = dir / "cut.raw";
    auto r = pull(out);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read_text(out), served());
    const auto ids = request_ids(*peer);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0] + 1);

    peer->scripts(json::array({{{"chunk_size", 100}, {"close_after_chunks", 3}, {"close_notify", notify}}}));
    // With a single attempt there is no retry to hide the truncation, so its reason reaches the
    // caller.
    auto once = pull(out, quick(1));
    ASSERT_FALSE(once);
    const auto* reason = reason_of(once.error());
    ASSERT_NE(reason, nullptr) << once.error().to_string();
    const auto* cut = std::get_if<FlatFilesUnavailableReason::StreamTruncated>(reason);
    ASSERT_NE(cut, nullptr);
    // Three chunks of 100 bytes arrived before the cut.
    EXPECT_EQ(cut->bytes_received, 300u);
    EXPECT_LE(std::filesystem::file_size(out), 300u);  // left as it was, not removed
  }
  // Cut before any chunk byte: the plain end-of-file error.
  peer->scripts(json::array({{{"close_after_chunks", 0}}}));
  // With no data received there is no partial stream to report, so the error is a plain end of
  // file and not StreamTruncated.
  auto early = pull(dir / "early.raw", quick(1));
  ASSERT_FALSE(early);
  EXPECT_EQ(io_kind(early.error()), IoKind::UnexpectedEof) << early.error().to_string();
}

// A server that does not stop sending is cut off: at the named maximum, and once the blob's
// header is in, one frame past the size it announces. Neither is retried.
TEST_F(Download, ADownloadEndsAtItsBound) {
  Tuning small;
  small.max_blob_bytes = 1000;
  auto capped = pull(dir / "capped.raw", quick(3), small);
  ASSERT_FALSE(capped);
  EXPECT_EQ(message_of(capped.error()),
            "flatfiles: the download passed 1000 bytes, the largest flat file taken (kMaxBlobBytes)");

  std::string bytes = served();
  const std::size_t announced = bytes.size();
  // The limit is the announced size plus one full frame; these extra zeros pass it by exactly one
  // byte.
  bytes.append(std::size_t{framing::kMaxReadPayload} + 1, '\0');
  testing::write_bytes(dir / "endless", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  bytes = {};
  peer->command("serve_file", {{"path", (dir / "endless").string()}});
  auto past = pull(dir / "past.raw", quick(3));
  ASSERT_FALSE(past);
  EXPECT_EQ(message_of(past.error()),
            "flatfiles: the download passed " + std::to_string(announced + framing::kMaxReadPayload) +
                " bytes: its blob header announces " + std::to_string(announced) +
                " bytes, and one frame of 67108864 bytes more is all that is taken");
  // Both pulls were allowed three attempts, so two connections in total mean one attempt each.
  EXPECT_EQ(peer->connections(), 2);
  std::filesystem::remove(dir / "endless");
}

// A private file is the call's own: made fresh by the first attempt that writes, truncated by
// a retry (never made anew over something else), never followed.
TEST_F(Download, APrivateFileIsMadeOnceAndRewrittenByARetry) {
  // The first attempt creates the file and is cut; the second has to reopen that same file,
  // although creating a private file refuses an existing name.
  peer->scripts(json::array({{{"chunk_size", 100}, {"close_after_chunks", 3}}, json::object()}));
  Tuning own;
  own.file = OutputFile::Private;
  auto r = pull(dir / "own.raw", quick(2), own);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_text(dir / "own.raw"), served());
  // A second call finds the name taken: refused, the file as it was.
  auto again = pull(dir / "own.raw", quick(1), own);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "IO error: flatfiles: cannot create " + error::quoted((dir / "own.raw").native()) +
                ": File exists (os error 17)");
  EXPECT_EQ(read_text(dir / "own.raw"), served());
}

TEST_F(Download, AnswersThatEndTheDownload) {
  struct Case {
    const char* name;
    json before;
    int connections;  // attempts made with max_attempts 3
    std::string error;
  };
  // Refusals and protocol violations end after one connection, while some removal reasons are
  // retried until the attempts run out. Payloads are hex, so "0013" is ordinal 19. A data frame
  // with a foreign id is an error, unlike the foreign code-100 frame skipped in the first test.
  // The oversize length is one byte above the limit.
  const std::vector<Case> cases = {
      {"rejected", json::array({{{"code", 101}, {"text", "no such date"}}}), 1,
       "FLATFILES unavailable: FLAT_FILE request rejected: no such date"},
      {"permanent_reason", json::array({{{"code", 102}, {"payload", "0006"}}}), 1,
       "FLATFILES unavailable: HADRIM auth rejected (RemoveReason ord=6)"},
      {"transient_reason_7", json::array({{{"code", 102}, {"payload", "0007"}}}), 3,
       "FLATFILES unavailable: HADRIM auth rejected (RemoveReason ord=7)"},
      {"reason_19", json::array({{{"code", 102}, {"payload", "0013"}}}), 3,
       "FLATFILES unavailable: HADRIM auth rejected (RemoveReason ord=19)"},
      {"foreign_chunk", json::array({{{"code", 217}, {"id", "foreign"}, {"text", "x"}}}), 1,
       "flatfiles: unexpected response id="},
      {"unknown_code", json::array({{{"code", 999}}}), 1,
       "flatfiles: unexpected msg=999 during FLAT_FILE stream"},
      {"oversize", json::array({{{"code", 217}, {"length", 67108865}}}), 1,
       "flatfiles: server frame size 67108865 exceeds 67108864"},
  };
  for (const auto& c : cases) {
    peer->command("reset");
    // Set as the default and not as a one-time script, because the retried cases must meet the
    // same answer on every connection.
    peer->command("default", {{"script", {{"before", c.before}}}});
    auto r = pull(dir / "x.raw");
    ASSERT_FALSE(r) << c.name;
    // The expected text may begin either the full error string or the bare message, since some
    // error kinds put a prefix before it.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0) == 0 || message_of(r.error()).rfind(c.error, 0) == 0, true)
        << c.name << ": " << r.error().to_string();
    EXPECT_EQ(peer->connections(), c.connections) << c.name;
  }
}

TEST_F(Download, TransientFailuresWarnWithTheBackOffAndReturnTheLast) {
  // Nothing listens on this port, so each connection attempt fails and counts as transient.
  testing::ScopedEnv dead("VANTREL_FLATFILES_ENDPOINTS",
                          "localhost:" + std::to_string(testing::dead_port()));
  observability::testing::LogCapture logs(observability::log::Level::Warn);
  // The real back-offs are kept because the logged values are under test; the test therefore waits
  // about three seconds.
  config::FlatFilesConfig defaults;  // 3 attempts, 1 s then 2 s
  auto r = pull(dir / "never.raw", defaults);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().to_string();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : logs.events()) {
    if (e.target != "flatfiles") continue;
    EXPECT_EQ(e.message, "flatfile_request: transient failure, will retry");
    std::string attempt, backoff, max;
    for (const auto& f : e.fields) {
      if (f.name == "attempt") attempt = f.value;
      if (f.name == "backoff_ms") backoff = f.value;
      if (f.name == "max_attempts") max = f.value;
    }
    EXPECT_EQ(max, "3");
    seen.emplace_back(attempt, backoff);
  }
  // Three attempts give two warnings: the last failure is returned to the caller instead of being
  // announced as a retry.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"1", "1000"}, {"2", "2000"}}));
  // The output file is not created before there is a connection to read from.
  EXPECT_FALSE(std::filesystem::exists(dir / "never.raw"));

  // max_attempts 0 still makes one attempt.
  testing::ScopedEnv live("VANTREL_FLATFILES_ENDPOINTS", peer->endpoint());
  peer->scripts(json::array({{{"refuse", true}}}));
  // A limit of 0 is treated as 1, so the peer, not contacted earlier in this test, sees one
  // connection.
  auto one = pull(dir / "never.raw", quick(0));
  ASSERT_FALSE(one);
  EXPECT_EQ(peer->connections(), 1);
}

// A handshake the client refuses (the server's key is not the pinned one, the server offers
// only TLS 1.1, or its certificate chain is larger than the client takes) stays refused: one
// handshake, no repeat and no next endpoint, and the error names the refusal.
TEST_F(Download, ARefusedHandshakeIsFinal) {
  struct Case {
    const char* what;
    json script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another key", {{"cert", "other-key"}},
       "HADRIM server SPKI does not match pinned Vantrel keypair"},
      {"TLS 1.1 only", {{"tls_1_1", true}}, "protocol version"},
      {"a chain larger than the client takes", {{"big_chain", true}}, "excessive message size"},
  };
  // The same peer is listed twice, so moving on to the next endpoint would show up as a second
  // connection.
  peer->endpoints(peer->endpoint() + "," + peer->endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer->command("reset");
    peer->command("default", {{"script", c.script}});
    observability::testing::LogCapture logs(observability::log::Level::Warn);
    auto r = pull(dir / "x.raw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    EXPECT_EQ(peer->connections(), 1);
    // A retry would have logged a warning under this target, so its absence confirms that the
    // refusal was taken as final.
    for (const auto& e : logs.events()) EXPECT_NE(e.target, "flatfiles") << e.message;
  }
}

// A server that asks for a renegotiation after the handshake gets the refusal: each connection
// carries one ClientHello, and the pull fails.
TEST_F(Download, ARenegotiationTheServerAsksForIsRefused) {
  auto p = tests::support::PythonPeer::start({.script = "renegotiate/server.py"});
  ASSERT_TRUE(p) << p.error();
  auto& server = **p;
  // Pins this server's own key; otherwise the handshake would already fail on the key and
  // renegotiation would never be reached.
  testing::ScopedEnv pin("VANTREL_FLATFILES_PIN",
                         "localhost=" + server.info()["spki_sha256"].get<std::string>());
  testing::ScopedEnv endpoint("VANTREL_FLATFILES_ENDPOINTS",
                              "localhost:" + std::to_string(server.port()));
  auto r = pull(dir / "x.raw", quick(1));
  ASSERT_FALSE(r);
  auto hellos = server.command("hellos");
  ASSERT_TRUE(hellos) << hellos.error();
  // An empty list would let the loop below pass without checking anything, so at least one
  // connection must have been counted.
  ASSERT_FALSE(hellos->empty()) << r.error().to_string();
  for (const auto& n : *hellos) EXPECT_EQ(n, 1) << "a second handshake ran on a connection";
}

TEST_F(Download, SilentServerTimesOutAndIsRetried) {
  // The first connection goes silent during the download and the second during login; the third is
  // served normally, which makes three in all.
  peer->scripts(json::array({{{"silent", "download"}}, {{"silent", "login"}}}));
  Tuning t;
  // Shortened timeouts let the silence be noticed quickly.
  t.timeouts = testing::short_timeouts();
  const auto out = dir / "slow.raw";
  auto r = pull(out, quick(3), t);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_text(out), served());
  EXPECT_EQ(peer->connections(), 3);

  peer->scripts(json::array({{{"silent", "download"}}}));
  // With one attempt the timeout itself is returned, and its text gives the idle limit in
  // milliseconds.
  auto once = pull(out, quick(1), t);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().to_string(),
            "IO error: flat-file server sent nothing for " + std::to_string(t.timeouts.idle.count()) + " ms");
}

TEST_F(Download, OutputModes) {
  // The mask is cleared so that the permissions requested at creation show up unchanged. It
  // applies to the whole process and is restored before the first assertion, which could leave the
  // test early.
  const mode_t old_mask = ::umask(0);
  Tuning private_file;
  private_file.file = OutputFile::Private;
  auto own = pull(dir / "own.raw", quick(1), private_file);
  auto shared = pull(dir / "shared.raw", quick(1));
  ::umask(old_mask);
  ASSERT_TRUE(own && shared);
  // A private file is readable and writable by its owner alone (0600), while an ordinary output
  // asks for 0666 and leaves the rest to the caller's mask.
  EXPECT_EQ(std::filesystem::status(dir / "own.raw").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir / "shared.raw").permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0666));

  // A private output never writes through a symbolic link planted at its name.
  testing::write_bytes(dir / "target", {'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(dir / "target", dir / "link.raw");
  // The link's name already exists, so creating the private file fails and the link's target keeps
  // its content.
  auto linked = pull(dir / "link.raw", quick(1), private_file);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<Error::Io>()) << linked.error().to_string();
  EXPECT_EQ(read_text(dir / "target"), "keep");
}

TEST_F(Download, BadDatesTouchNothing) {
  const auto out = dir / "made/by/download.raw";
  // The wrong length, a letter among the digits, a day missing from the calendar and a path
  // fragment must all be refused before any connection or directory is made.
  for (const char* date : {"2024-3-15", "2024031A", "20240230", "../x"}) {
    auto r = run(flatfile_request_raw_with_config(creds(), quick(), SecType::STOCK, ReqType::TRADE,
                                                  date, out));
    ASSERT_FALSE(r) << date;
    EXPECT_EQ(message_of(r.error()).rfind("flatfiles.date: date \"", 0), 0u) << date;
  }
  EXPECT_EQ(peer->connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

TEST_F(Download, OutputPathsThatNameNoFileOrHoldANulTouchNothing) {
  // Cut at the NUL, the first would rewrite keep.raw and the second create made/ and write
  // made.raw there.
  testing::write_bytes(dir / "keep.raw", {'k', 'e', 'e', 'p'});
  const std::vector<std::filesystem::path> paths = {
      (dir / "keep.raw").native() + std::string("\0.x", 3),
      (dir / "made").native() + std::string("\0/", 2) + "made.raw",
      "", "/", dir.path() / "", dir / "sub/.", dir / ".."};
  for (const auto& out : paths) {
    auto r = pull(out);
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(io_kind(r.error()), IoKind::InvalidInput) << r.error().to_string();
  }
  EXPECT_EQ(peer->connections(), 0);
  EXPECT_EQ(read_text(dir / "keep.raw"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
  // The path "sub/." would have created this directory if parents were made before the path was
  // checked.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

TEST_F(Download, PeerClosingDuringAWriteIsAnIoError) {
  // SIGPIPE stays at its default here: a write to a closed socket must come back as an error.
  struct sigaction now {};
  // A null new action only queries the current setting. If SIGPIPE were ignored here, the test
  // would pass without showing that the client guards its own writes.
  sigaction(SIGPIPE, nullptr, &now);
  ASSERT_EQ(now.sa_handler, SIG_DFL);
  peer->scripts(json::array({{{"close_after_login", true}}}));
  // Were the signal raised by a write to the closed socket, its default action would end the whole
  // test process; getting an Io error back shows that it was not.
  auto r = pull(dir / "gone.raw", quick(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().to_string();
}

}  // namespace
}  // namespace quotarch::flatfiles::request
