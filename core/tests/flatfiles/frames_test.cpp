/*
 * Checks the frame reader and writer over a connected pair of local stream sockets, and the
 * request helpers that validate dates, build the payload text and sort errors into retry classes.
 * A frame test builds a Pair, queues raw bytes on one end or writes frames from the other, and
 * drives one coroutine at a time to its end through run(). The frame tests pin the 14-byte header,
 * the payload limit and the early-eof error. The last test needs no socket and compares exact
 * texts and verdicts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include "flatfiles/framing.h"
#include "flatfiles/request.h"
#include "messages.h"
#include "strevo/framing/io.h"
#include "support/server_text.h"

namespace quotarch::flatfiles {

using quotarch::testing::server_text;
namespace {

using Socket = asio::local::stream_protocol::socket;
using testing::message_of;

// Runs `body` on a private io_context until it finishes.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  // The optional spares T a default constructor. The lambda holds out and body by reference, so
  // both must outlive the coroutine; they do, as io.run() comes back only when its work is done.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); },
                 asio::detached);
  // A context that ran out of work stays stopped. Without restart() a second run() on the same
  // Pair would return at once and leave out empty.
  io.restart();
  io.run();
  return std::move(*out);
}

// io comes first because both sockets are built from it and have to be destroyed before it.
struct Pair {
  asio::io_context io;
  Socket a{io}, b{io};
  Pair() { asio::local::connect_pair(a, b); }
  // Sends raw bytes from b, then closes b's writing side when asked.
  void send(const std::vector<std::uint8_t>& bytes, bool close) {
    // This write blocks until the kernel has taken all the bytes, so a body larger than the socket
    // buffer needs a reader running at the same time.
    asio::write(b, asio::buffer(bytes));
    if (close) b.shutdown(asio::socket_base::shutdown_send);
  }
};

std::vector<std::uint8_t> header(std::uint32_t len, std::uint16_t code, std::int64_t id) {
  auto h = framing::encode_header(len, code, id);
  return {h.begin(), h.end()};
}

TEST(FlatFileFrames, GoldenWriteAndLoginId) {
  Pair p;
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  ASSERT_TRUE(run(p.io, framing::write_frame(p.a, 217, 5, abc)));
  ASSERT_TRUE(run(p.io, framing::write_frame(p.a, 0, framing::kLoginId, {})));
  std::vector<std::uint8_t> got(17 + 14);
  asio::read(p.b, asio::buffer(got));
  // Numbers are big-endian: length 3 in four bytes, code 217 as 0x00D9 in two, id 5 in eight. The
  // login frame has no payload, and its id is eight 0xFF bytes, which is -1.
  const std::vector<std::uint8_t> want = {0, 0, 0, 3, 0x00, 0xD9, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'c',
                                          0, 0, 0, 0, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(got, want);
}

TEST(FlatFileFrames, ReadLimitsAndEmptyPayload) {
  {
    Pair p;
    auto bytes = header(0, 3, 9);
    auto next = header(1, 4, 9);
    bytes.insert(bytes.end(), next.begin(), next.end());
    bytes.push_back(0x7A);
    p.send(bytes, true);
    auto f = run(p.io, framing::read_frame(p.a));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 3);
    EXPECT_EQ(f->id, 9);
    EXPECT_TRUE(f->payload.empty());
    auto g = run(p.io, framing::read_frame(p.a));  // exactly 14 bytes were consumed
    ASSERT_TRUE(g);
    EXPECT_EQ(g->payload, std::vector<std::uint8_t>{0x7A});
  }
  {
    Pair p;
    // One byte over the limit, with no body sent and the writing side left open. A reader that
    // went on to the body would wait forever, so the size has to be refused from the header alone.
    p.send(header(67'108'865, 217, 1), false);
    auto f = run(p.io, framing::read_frame(p.a));
    ASSERT_FALSE(f);
    // The peer's fault, seen on the wire: a network error, not a configuration one.
    EXPECT_EQ(f.error().to_string(),
              "transport error (codec): flatfiles: server frame size 67108865 exceeds 67108864");
  }
  {
    Pair p;
    // The body is far larger than the socket's buffer, so writing and reading need a thread each;
    // on one thread the write would block before the read began.
    std::thread writer([&] {
      p.send(header(67'108'864, 217, 1), false);
      p.send(std::vector<std::uint8_t>(67'108'864, 0x55), true);
    });
    auto f = run(p.io, framing::read_frame(p.a));
    // Joined before the assertion, because a failed ASSERT_TRUE returns and the destructor of a
    // joinable std::thread terminates the process.
    writer.join();
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->payload.size(), 67'108'864u);
    EXPECT_EQ(f->payload.back(), 0x55);
  }
}

TEST(FlatFileFrames, EarlyEndIsUnexpectedEof) {
  auto full = header(5, 217, 1);
  full.insert(full.end(), {1, 2});
  // Cut at 10, the header itself is incomplete; at 16 the header is whole but only 2 of the 5
  // announced bytes follow. Both must give the same error.
  for (std::size_t cut : {std::size_t{10}, full.size()}) {
    Pair p;
    p.send(std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)), true);
    auto f = run(p.io, framing::read_frame(p.a));
    ASSERT_FALSE(f) << cut;
    const auto* io = f.error().get_if<Error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.code, strevo::framing::unexpected_eof());
    EXPECT_EQ(f.error().to_string(), "IO error: early eof");
  }
}

TEST(FlatFileRequest, DatesPayloadAndRetryClasses) {
  EXPECT_TRUE(request::validate_date("20240229"));
  for (const char* bad : {"2024-3-15", "2024031A", "../x"}) {
    auto r = request::validate_date(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()),
              std::string("flatfiles.date: date \"") + bad + "\" must be YYYYMMDD digits");
  }
  // Eight digits pass the shape check, so the calendar check has to refuse this one, with a text
  // of its own.
  auto feb30 = request::validate_date("20240230");
  ASSERT_FALSE(feb30);
  EXPECT_EQ(message_of(feb30.error()),
            "flatfiles.date: date \"20240230\" is not a valid Gregorian date");

  EXPECT_EQ(request::build_flat_file_payload(7, SecType::STOCK, ReqType::TRADE, "20240315"),
            "MSG_CODE=217&id=7&start_date=20240315&REQ=201&SEC=STOCK&rth=true&ivl=0");

  using R = FlatFilesUnavailableReason;
  struct Case {
    Error e;
    bool transient;
  };
  // AuthRejected depends on its code: 6, 0 and 18 are final, while 7 and 19 may be tried again. A
  // stream cut short is transient, an unexpected message within it is not.
  const std::vector<Case> cases = {
      {Error::io(strevo::framing::unexpected_eof(), "early eof"), true},
      {Error::flat_files_unavailable({R::StreamTruncated{300}}), true},
      {Error::flat_files_unavailable({R::AuthRejected{6}}), false},
      {Error::flat_files_unavailable({R::AuthRejected{0}}), false},
      {Error::flat_files_unavailable({R::AuthRejected{18}}), false},
      {Error::flat_files_unavailable({R::AuthRejected{7}}), true},
      {Error::flat_files_unavailable({R::AuthRejected{19}}), true},
      {Error::flat_files_unavailable({R::RequestRejected{server_text("no")}}), false},
      {Error::config_internal("flatfiles: unexpected msg=2 during FLAT_FILE stream"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(request::is_transient(c.e), c.transient) << c.e.to_string();
}

}  // namespace
}  // namespace quotarch::flatfiles
