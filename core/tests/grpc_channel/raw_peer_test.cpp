// The channel and its server-streaming reader against the scripted HTTP/2 stand-in
// (testing/peers/h2raw), which sends what a real gRPC server never does: headers split across
// DATA frames, bad flag bytes, oversized lengths, bodies cut mid-frame, missing or malformed
// trailers, resets, GOAWAY and dropped connections. The peer also records the frames the client
// sent, so the request head, the settings and the flow-control credit are checked on the wire.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/duration.h"
#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "grpc/codec.h"
#include "grpc/connection.h"
#include "grpc_channel/channel_support.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/python_peer.h"

namespace quotarch::grpc::channel {
namespace {

using json = nlohmann::json;
using tests::support::PeerOptions;
using tests::support::PythonPeer;

constexpr std::string_view kPath = "/BetaEndpoints.BetaKestrium/GetStockListSymbols";
constexpr std::size_t kMax = 1000;  // the channels' max message size in these tests

// A StockListSymbolsRequest with no header and empty parameters: the peer does not read it.
Bytes request_frame() {
  static const std::vector<std::uint8_t> frame = {0, 0, 0, 0, 2, 0x12, 0x00};
  return Bytes::copy_of(frame);
}

struct Outcome {
  std::optional<std::string> call_error;  // the call's own error
  std::vector<std::string> messages;      // compressed_data of each message, in order
  std::optional<std::string> read_error;  // the reader's one error
  bool ended = false;                     // the read after the last item gave the end
  std::size_t in_flight_while_open = 0;
};

asio::awaitable<Outcome> run_call(Channel& ch, std::optional<config::Duration> deadline) {
  Outcome out;
  auto reader = co_await ch.server_streaming_frame(std::string(kPath), request_frame(), deadline);
  if (!reader) {
    out.call_error = reader.error().to_string();
    co_return out;
  }
  out.in_flight_while_open = ch.in_flight();
  while (auto item = co_await reader->next()) {
    if (!*item) {
      out.read_error = item->error().to_string();
      out.ended = !(co_await reader->next()).has_value();
      co_return out;
    }
    const auto& data = (**item).compressed_data;
    out.messages.emplace_back(data.begin(), data.end());
  }
  out.ended = true;
  co_return out;
}

std::string codec_text(codec::CodecError e) {
  return ChannelError(ChannelError::Codec{std::move(e)}).to_string().str();
}

class RawPeerTest : public testing::H2RawSuite {
 protected:
  static json cmd(std::string_view op, json fields = json::object()) {
    auto r = peer_->command(op, std::move(fields));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  static void script(json calls) { cmd("script", {{"script", {{"calls", std::move(calls)}}}}); }

  static std::unique_ptr<Channel> connect(std::size_t max_message_size = kMax) {
    auto ch = runtime::block_on(
        Channel::connect_h2c_with_max_message_size("127.0.0.1", peer_->port(), max_message_size));
    EXPECT_TRUE(ch && *ch) << (ch ? (*ch).error().to_string().str() : ch.error().message.str());
    return ch && *ch ? std::move(**ch) : nullptr;
  }

  static Outcome call(Channel& ch, std::optional<config::Duration> deadline = {}) {
    auto r = runtime::block_on(run_call(ch, deadline));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : Outcome{};
  }

  // The peer's record of the call on stream `stream_id`, once `done(record)` holds (at most 10 s:
  // what the client sends after the call may still be on its way).
  template <class Pred>
  static json call_record(Pred done) {
    json last;
    for (int i = 0; i < 200; ++i) {
      auto calls = cmd("calls");
      if (!calls.empty()) {
        last = calls.back();
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }
};

TEST_F(RawPeerTest, RequestHeadSettingsAndDeadlineHeaderAsSent) {
  script({{{"scenario", "messages"}, {"count", 2}}, {{"scenario", "messages"}, {"count", 1}}});
  auto ch = connect();
  ASSERT_TRUE(ch);
  const auto plain = call(*ch);
  EXPECT_EQ(plain.messages, (std::vector<std::string>{"chunk-0", "chunk-1"}));
  EXPECT_FALSE(plain.read_error);
  EXPECT_TRUE(plain.ended);
  const auto timed = call(*ch, config::Duration::from_millis(250'000));
  EXPECT_EQ(timed.messages, std::vector<std::string>{"chunk-0"});

  const auto calls = cmd("calls");
  ASSERT_EQ(calls.size(), 2u);
  const std::string authority = "127.0.0.1:" + std::to_string(peer_->port());
  const json head = json::array({{":method", "POST"},
                                 {":scheme", "http"},
                                 {":authority", authority},
                                 {":path", kPath},
                                 {"content-type", "application/grpc+proto"},
                                 {"te", "trailers"},
                                 {"user-agent", "quotarch-grpc/11.0.1"}});
  EXPECT_EQ(calls[0]["headers"], head);
  EXPECT_TRUE(calls[0]["grpc_timeout"].is_null());
  EXPECT_EQ(calls[0]["body_hex"], "00000000021200");
  json timed_head = head;
  timed_head.push_back({"grpc-timeout", "250000m"});
  EXPECT_EQ(calls[1]["headers"], timed_head);
  EXPECT_EQ(calls[1]["connection"], calls[0]["connection"]);  // one connection, two streams

  const auto conns = cmd("connections");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["preface"], true);
  // Only the bound on a response's header list; every other setting left at its default.
  EXPECT_EQ(conns[0]["settings"], json::array({{6, kMaxResponseHeaderList}}));
  EXPECT_EQ(conns[0]["later_settings"], json::array());
  for (const auto& frame : conns[0]["start_frames"]) {
    EXPECT_NE(frame, "WINDOW_UPDATE") << conns[0].dump();
  }
}

struct Case {
  const char* name;
  json plan;
  std::vector<std::string> messages;
  std::string read_error;  // empty: the stream ends cleanly; a trailing '*': a prefix
  std::string call_error;  // as above, for the call itself
};

bool matches(const std::optional<std::string>& got, const std::string& want) {
  if (want.empty()) return !got;
  if (!got) return false;
  if (want.back() == '*') return got->starts_with(want.substr(0, want.size() - 1));
  return *got == want;
}

TEST_F(RawPeerTest, FramingAndTrailerCases) {
  using codec::CodecError;
  const std::string kMaxText = std::to_string(kMax);
  const std::string sized_max(kMax - 3, 'q');  // a ResponseData of kMax bytes carries kMax - 3
  const Case cases[] = {
      {"header split across DATA frames", {{"scenario", "split"}, {"count", 2}, {"cuts", {2, 4, 9, 14}}},
       {"chunk-0", "chunk-1"}, "", ""},
      {"three messages in one DATA frame", {{"scenario", "coalesced"}, {"count", 3}},
       {"chunk-0", "chunk-1", "chunk-2"}, "", ""},
      {"zero-length message", {{"scenario", "frame"}, {"length", 0}}, {""}, "", ""},
      {"length equal to the max", {{"scenario", "frame"}, {"length", kMax}}, {sized_max}, "", ""},
      {"length one above the max, before its body",
       {{"scenario", "frame"}, {"length", kMax + 1}, {"body", false}}, {},
       "codec: gRPC frame length " + std::to_string(kMax + 1) + " exceeds max message size " + kMaxText, ""},
      {"flag 1, before its body", {{"scenario", "frame"}, {"flag", 1}, {"body", false}}, {},
       "codec: gRPC frame is marked compressed but the codec only accepts identity-encoded frames", ""},
      {"flag 2", {{"scenario", "frame"}, {"flag", 2}, {"body", false}}, {},
       "codec: gRPC frame has invalid compressed flag byte 0x02 (expected 0 or 1)", ""},
      {"flag 255", {{"scenario", "frame"}, {"flag", 255}, {"body", false}}, {},
       "codec: gRPC frame has invalid compressed flag byte 0xff (expected 0 or 1)", ""},
      {"DATA ends mid-frame, then OK trailers", {{"scenario", "mid_frame"}, {"cut", 3}},
       {"chunk-0"}, codec_text(CodecError{CodecError::Decode{codec::kBodyClosedMidFrame}}), ""},
      {"DATA ends mid-frame, then a failed status",
       {{"scenario", "mid_frame"}, {"cut", 7}, {"grpc_status", "5"}}, {"chunk-0"},
       codec_text(CodecError{CodecError::Decode{codec::kBodyClosedMidFrame}}), ""},
      {"END_STREAM on DATA, no trailers", {{"scenario", "no_trailers"}, {"count", 2}},
       {"chunk-0", "chunk-1"}, "status parse: response trailers missing required `grpc-status`", ""},
      {"trailers with status 5 and a message", {{"scenario", "status"}, {"grpc_status", "5"}, {"grpc_message", "a%20b"}},
       {"chunk-0"}, "rpc failed: grpc-status=5: a b", ""},
      {"trailers with a non-numeric status", {{"scenario", "status"}, {"grpc_status", "abc"}},
       {"chunk-0"}, "status parse: `grpc-status` trailer is not a base-10 integer: \"abc\"", ""},
      {"trailers with a negative status", {{"scenario", "status"}, {"grpc_status", "-5"}},
       {"chunk-0"}, "status parse: `grpc-status` trailer is not a base-10 integer: \"-5\"", ""},
      {"trailers with a byte above ASCII in the status", {{"scenario", "status"}, {"grpc_status", "5\u00e9"}},
       {"chunk-0"}, "status parse: `grpc-status` trailer is not valid UTF-8", ""},
      {"content type other than gRPC's", {{"scenario", "messages"}, {"count", 1}, {"content_type", "text/plain"}},
       {"chunk-0"}, "", ""},
      {"HTTP 503", {{"scenario", "http_status"}, {"status", 503}}, {}, "", "expected HTTP 200, got 503"},
      {"trailers-only status 7", {{"scenario", "trailers_only"}, {"grpc_status", "7"},
                                  {"grpc_message", "no%20such%20symbol%3A%20%C3%A9"}},
       {}, "", "rpc failed: grpc-status=7: no such symbol: \u00e9"},
      {"trailers-only status 0", {{"scenario", "trailers_only"}, {"grpc_status", "0"}}, {}, "", ""},
      {"trailers-only unreadable status", {{"scenario", "trailers_only"}, {"grpc_status", "x"}}, {}, "",
       "status parse: `grpc-status` trailer is not a base-10 integer: \"x\""},
      {"RST_STREAM", {{"scenario", "rst_stream"}, {"error_code", 2}}, {"chunk-0"}, "h2 stream: *", ""},
      {"GOAWAY", {{"scenario", "goaway"}, {"error_code", 0}, {"last_stream_id", 0}}, {"chunk-0"},
       "h2 connection closed: *", ""},
      {"connection closed", {{"scenario", "abrupt_close"}}, {"chunk-0"}, "h2 connection closed: *", ""},
      {"connection reset", {{"scenario", "abrupt_close"}, {"reset", true}}, {"chunk-0"},
       "h2 connection closed: *", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({c.plan});
    auto ch = connect();  // a connection of its own: some cases end theirs
    ASSERT_TRUE(ch);
    const auto out = call(*ch);
    EXPECT_TRUE(matches(out.call_error, c.call_error)) << out.call_error.value_or("(no call error)");
    EXPECT_EQ(out.messages, c.messages);
    EXPECT_TRUE(matches(out.read_error, c.read_error)) << out.read_error.value_or("(no read error)");
    if (!out.call_error) {
      EXPECT_TRUE(out.ended) << "a read after the error or the end must give the end";
    }
    EXPECT_EQ(ch->in_flight(), 0u) << "every path gives the in-flight unit back";
  }
}

TEST_F(RawPeerTest, BadHeaderFailsWithoutWaitingForTheBodyAndResetsTheStream) {
  // The peer sends only the 5-byte header and holds the stream open: a reader that waited for the
  // body would hang until the hold ends.
  script({{{"scenario", "frame"}, {"flag", 2}, {"body", false}, {"hold_ms", 60000}}});
  auto ch = connect();
  ASSERT_TRUE(ch);
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = call(*ch);
  EXPECT_TRUE(out.read_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  const auto record = call_record([](const json& r) { return r["outcome"] != "running"; });
  EXPECT_EQ(record["outcome"], "reset_by_client") << record.dump();
}

// The most this process has held since the last reset_peak_rss(), in bytes.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(RawPeerTest, AHeaderBlockPastTheBoundFailsTheStreamInBoundedMemory) {
  // Eight frames of one-byte references to a 4 KB table entry: about 540 MB once decoded.
  const std::string want = "h2 stream: response header list larger than " +
                           std::to_string(kMaxResponseHeaderList) + " bytes";
  for (const char* where : {"head", "trailers"}) {
    SCOPED_TRACE(where);
    script({{{"scenario", "header_bomb"}, {"where", where}}});
    auto ch = connect();
    ASSERT_TRUE(ch);
    reset_peak_rss();
    const std::size_t before = peak_rss();
    const auto out = call(*ch);
    // Signed: the kernel folds each thread's page counts into these figures lazily, so after
    // the reset the peak can read below `before`, which is no growth at all.
    const auto grown = static_cast<std::int64_t>(peak_rss()) - static_cast<std::int64_t>(before);
    EXPECT_EQ(out.call_error.value_or(out.read_error.value_or("(no error)")), want);
    EXPECT_LT(grown, std::int64_t{64} << 20) << "peak grew by " << grown << " bytes";
    EXPECT_EQ(ch->in_flight(), 0u);
  }
}

TEST_F(RawPeerTest, SuccessfulCallHoldsOneInFlightUnitUntilTheReaderIsDropped) {
  script({{{"scenario", "messages"}, {"count", 1}}, {{"scenario", "trailers_only"}, {"grpc_status", "0"}}});
  auto ch = connect();
  ASSERT_TRUE(ch);
  EXPECT_EQ(call(*ch).in_flight_while_open, 1u);
  const auto ended = call(*ch);  // trailers-only OK: the call's unit is released at once
  EXPECT_EQ(ended.in_flight_while_open, 0u);
  EXPECT_TRUE(ended.messages.empty());
  EXPECT_TRUE(ended.ended);
  EXPECT_EQ(ch->in_flight(), 0u);
}

TEST_F(RawPeerTest, CreditIsReturnedAsChunksAreConsumed) {
  // 1 MiB is sixteen times the initial windows: the response only completes if the reader gives
  // credit back for the stream and for the connection while it reads.
  script({{{"scenario", "stream"}, {"total_bytes", 1 << 20}, {"message_size", 16384}}});
  auto ch = connect(1 << 20);
  ASSERT_TRUE(ch);
  const auto out = call(*ch);
  EXPECT_FALSE(out.read_error) << *out.read_error;
  EXPECT_EQ(out.messages.size(), 64u);
  const auto record = call_record([](const json& r) { return r["outcome"] != "running"; });
  const auto conns = cmd("connections");
  ASSERT_EQ(conns.size(), 1u);
  const auto sent = record["data_sent"].get<std::uint64_t>();
  EXPECT_GT(sent, 1u << 20);
  for (const json* updates : {&record["window_updates"], &conns[0]["window_updates"]}) {
    std::uint64_t credit = 0;
    for (const auto& u : *updates) {
      credit += u[1].get<std::uint64_t>();
      // Credit never runs ahead of what was sent: it is given for bytes received.
      EXPECT_LE(credit, u[0].get<std::uint64_t>()) << updates->dump();
    }
    EXPECT_GE(credit + 65535, sent) << updates->dump();
  }
}

TEST_F(RawPeerTest, CreditOfAnAnswerThatLeavesTheWindowOpenCostsNoFrame) {
  // Less than the windows' half arrives, then the stream stays open: the server is not held back
  // by the window (it has more than half of it left, and the round trip is short), so the credit
  // of what the reader took waits for more, on the stream and on the connection. The reset that
  // ends the call goes out after anything the reader's credit sent, so once the peer has seen it,
  // it has seen every WINDOW_UPDATE.
  script({{{"scenario", "stream"}, {"total_bytes", 30000}, {"message_size", 9995},
           {"hold_ms", 60000}}});
  auto ch = connect(1 << 20);
  ASSERT_TRUE(ch);
  auto read = [&ch]() -> asio::awaitable<std::optional<stream::ServerStreaming>> {
    auto reader = co_await ch->server_streaming_frame(std::string(kPath), request_frame(), {});
    if (!reader) co_return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      auto item = co_await reader->next();
      if (!item || !*item) co_return std::nullopt;
    }
    co_return std::move(*reader);
  };
  auto reader = runtime::block_on(read());
  ASSERT_TRUE(reader && *reader) << "the three messages were not read";
  reader->reset();
  const auto record = call_record([](const json& r) { return r["outcome"] != "running"; });
  EXPECT_EQ(record["outcome"], "reset_by_client") << record.dump();
  EXPECT_GT(record["data_sent"].get<std::uint64_t>(), 16384u);
  EXPECT_TRUE(record["window_updates"].empty()) << record.dump();
  EXPECT_TRUE(cmd("connections")[0]["window_updates"].empty()) << cmd("connections").dump();
}

// A TCP transport whose immediate writes take at most `limit` bytes (0: none, as on TLS), so
// the frames that returned credit brings are split between the strand and the writer.
class ShortWriteIo final : public connection::IoStream {
 public:
  ShortWriteIo(connection::TcpStream tcp, std::size_t limit)
      : inner_(connection::make_io(std::move(tcp))), limit_(limit) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override {
    return inner_->read_some(buf, ec);
  }
  asio::awaitable<void> write_all(asio::const_buffer buf, std::error_code& ec) override {
    return inner_->write_all(buf, ec);
  }
  std::size_t try_write(asio::const_buffer buf, std::error_code& ec) override {
    if (limit_ == 0) return 0;
    return inner_->try_write(asio::buffer(buf.data(), std::min(buf.size(), limit_)), ec);
  }
  void cancel() noexcept override { inner_->cancel(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::unique_ptr<connection::IoStream> inner_;
  std::size_t limit_;
};

TEST_F(RawPeerTest, CreditSurvivesTransportsThatTakeWritesPartly) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE("immediate write limit " + std::to_string(limit));
    ASSERT_TRUE(peer_->command("reset"));
    script({{{"scenario", "stream"}, {"total_bytes", 1 << 20}, {"message_size", 16384}}});
    auto target = std::make_shared<const ConnectTarget>(
        ConnectTarget{"127.0.0.1", Scheme::Http, nullptr, 1 << 20, peer_->port(), {}});
    auto tcp = runtime::block_on(open_h2c(target));
    ASSERT_TRUE(tcp && *tcp);
    auto hs = runtime::block_on(
        connection::handshake(std::make_unique<ShortWriteIo>(std::move(**tcp), limit)));
    ASSERT_TRUE(hs && *hs);
    auto ch = Channel::from_session(std::move((*hs)->send), std::move((*hs)->driver), target);
    ASSERT_TRUE(ch) << ch.error().to_string();
    // Lost or reordered credit stalls the response: the deadline turns that into a failure.
    const auto out = call(**ch, config::Duration::from_millis(20'000));
    EXPECT_FALSE(out.read_error) << *out.read_error;
    EXPECT_EQ(out.messages.size(), 64u);
    // The peer parsed every WINDOW_UPDATE: the split frames reached it whole and in order.
    const auto conns = cmd("connections");
    ASSERT_EQ(conns.size(), 1u);
    std::uint64_t credit = 0;
    for (const auto& u : conns[0]["window_updates"]) credit += u[1].get<std::uint64_t>();
    EXPECT_GE(credit + 65535, std::uint64_t{1} << 20) << conns[0].dump();
  }
}

TEST_F(RawPeerTest, TlsChannelWithThePeersCa) {
  auto p = PythonPeer::start({.script = "h2raw/server.py", .args = {"--tls"}});
  ASSERT_TRUE(p) << p.error();
  auto& tls_peer = **p;
  ASSERT_TRUE(tls_peer.command("script", {{"script", {{"default", {{"scenario", "coalesced"}, {"count", 2}}}}}}));
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(tls_peer.ca_path());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto ch = runtime::block_on(
        Channel::connect_tls_with_max_message_size(host, tls_peer.port(), ctx, kMax));
    ASSERT_TRUE(ch && *ch) << (ch ? (*ch).error().to_string().str() : ch.error().message.str());
    const auto out = call(***ch);
    EXPECT_EQ(out.messages, (std::vector<std::string>{"chunk-0", "chunk-1"}));
    EXPECT_TRUE(out.ended);
  }
  const auto calls = tls_peer.command("calls");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0]["headers"][1], json::array({":scheme", "https"}));
  EXPECT_EQ((*calls)[0]["headers"][2], json::array({":authority", "localhost:" + std::to_string(tls_peer.port())}));
  const auto conns = tls_peer.command("connections");
  ASSERT_TRUE(conns);
  EXPECT_EQ((*conns)[0]["alpn"], "h2");
}

// What a reader's first item is: "connection closed", another error's text, "no error" for a
// message or the end, or "still waiting" when nothing came within a generous bound.
asio::awaitable<std::string> first_item(stream::ServerStreaming reader) {
  auto reading = runtime::run_with_optional_deadline(std::chrono::seconds(10), reader.next());
  auto item = co_await std::move(reading);
  if (!item) co_return "still waiting";
  if (!*item || **item) co_return "no error";
  const ChannelError& e = (*item)->error();
  co_return e.is_connection_closed() ? "connection closed" : e.to_string();
}

// Dropping a channel ends its driver and closes its socket every time: right after the connect,
// while the server's first frames may still be arriving; with a reader that still holds a stream
// of it; and under a reader waiting for its next message. Its readers then fail as on a lost
// connection instead of waiting. A connect cut short by its bound leaves nothing open either.
TEST_F(RawPeerTest, DroppedChannelsCloseTheirConnections) {
  // Every call gets its head and the header of a 16-byte message, then the stream is held open.
  cmd("script", {{"script",
                  {{"default",
                    {{"scenario", "frame"}, {"length", 16}, {"body", false}, {"hold_ms", 60000}}}}}});
  enum class Drop { ConnectCutShort, AfterConnect, ReaderHeld, ReaderWaiting };
  struct Case {
    const char* what;
    Drop drop;
    int cycles;
  };
  const Case cases[] = {
      {"a connect cut short by a bound of 0 to 2 ms", Drop::ConnectCutShort, 150},
      {"right after the connect", Drop::AfterConnect, 300},
      {"with a reader held", Drop::ReaderHeld, 30},
      {"under a reader waiting for data", Drop::ReaderWaiting, 30},
  };
  std::size_t opened = 0;  // the connections the peer must have seen
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.cycles; ++i) {
      if (c.drop == Drop::ConnectCutShort) {
        // Bounded as the historical client bounds each opening; whatever came of it is dropped.
        auto cut = runtime::block_on(runtime::run_with_optional_deadline(
            std::chrono::milliseconds(i % 3),
            Channel::connect_h2c_with_max_message_size("127.0.0.1", peer_->port(), kMax)));
        ASSERT_TRUE(cut) << cut.error().message;
        continue;
      }
      auto ch = connect();
      ASSERT_TRUE(ch);
      ++opened;
      if (c.drop == Drop::AfterConnect) {
        ch.reset();
        continue;
      }
      auto reader = runtime::block_on(ch->server_streaming_frame(std::string(kPath), request_frame()));
      ASSERT_TRUE(reader && *reader);
      std::optional<runtime::JoinHandle<std::string>> waiting;
      if (c.drop == Drop::ReaderWaiting) {
        waiting.emplace(runtime::spawn(first_item(std::move(**reader))));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
      }
      ch.reset();
      auto item = waiting ? waiting->join_blocking()
                          : runtime::block_on(first_item(std::move(**reader)));
      ASSERT_TRUE(item) << item.error().message;
      EXPECT_EQ(*item, "connection closed") << "cycle " << i;
    }
  }
  // What the peer sees: every connection made, and every one of them gone.
  json conns;
  const bool all_lost = testing::eventually([&] {
    conns = cmd("connections");
    if (conns.size() < opened) return false;
    for (const auto& r : conns) {
      if (!r["lost"].get<bool>()) return false;
    }
    return true;
  });
  std::size_t open = 0;
  for (const auto& r : conns) open += r["lost"].get<bool>() ? 0 : 1;
  EXPECT_TRUE(all_lost) << open << " of " << conns.size() << " connections still open";
}

}  // namespace
}  // namespace quotarch::grpc::channel
