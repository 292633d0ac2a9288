#include "common/send_backlog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace quotarch::common {
namespace {

// A connected pair of stream sockets, the sending end with a small buffer.
struct Pair {
  int send = -1;
  int receive = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    send = fds[0];
    receive = fds[1];
    const int small = 4096;
    ::setsockopt(send, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Pair() {
    if (send >= 0) ::close(send);
    if (receive >= 0) ::close(receive);
  }
};

// The byte at offset `at` of the test's stream.
unsigned char byte_at(std::size_t at) { return static_cast<unsigned char>(at % 251); }

// 400,000 answers of a KeyUpdate's size through a backlog whose reader takes only part of what
// waits each time, so that it never empties: its memory stays within its limit, and every byte
// arrives once, in order.
TEST(SendBacklog, MemoryStaysWithinTheLimitWhileBytesAlwaysWait) {
  constexpr std::size_t kAnswers = 400'000;
  constexpr std::size_t kAnswer = 27;
  Pair pair;
  SendBacklog backlog;
  std::size_t written = 0;
  std::size_t received = 0;
  std::size_t out_of_order = 0;
  std::vector<unsigned char> buf(32 << 10);
  const auto receive = [&](std::size_t most) {
    const ssize_t n = ::recv(pair.receive, buf.data(), std::min(most, buf.size()), MSG_DONTWAIT);
    for (ssize_t i = 0; i < n; ++i) out_of_order += buf[i] != byte_at(received + i);
    if (n > 0) received += static_cast<std::size_t>(n);
    return n;
  };
  std::size_t most_held = 0;
  std::size_t emptied = 0;
  unsigned char answer[kAnswer];
  for (std::size_t i = 0; i < kAnswers; ++i) {
    for (std::size_t k = 0; k < kAnswer; ++k) answer[k] = byte_at(written + k);
    const bool waited = !backlog.empty();
    backlog.write(pair.send, answer, kAnswer);
    written += kAnswer;
    ASSERT_FALSE(backlog.failure()) << backlog.failure().message();
    if (backlog.size() > (64u << 10)) {
      (void)receive(32u << 10);
      (void)backlog.flush(pair.send);
    }
    emptied += waited && backlog.empty();
    most_held = std::max(most_held, backlog.capacity());
  }
  EXPECT_EQ(emptied, 0u) << "the reader let the backlog empty";
  EXPECT_LE(most_held, SendBacklog::kLimit);
  // What waits goes out whole.
  while (received < written) {
    ASSERT_FALSE(backlog.flush(pair.send));
    if (receive(buf.size()) <= 0 && backlog.empty()) break;
  }
  EXPECT_EQ(received, written);
  EXPECT_EQ(backlog.sent(), written);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(backlog.capacity(), 0u) << "an emptied large backlog keeps its memory";
}

// A backlog fails for good at its limit (a reader that takes nothing) and at a send the socket
// refuses (a reader gone): the failure names why, and what was and is written after it is
// dropped with its memory.
TEST(SendBacklog, FailsForGoodAtItsLimitAndAtARefusedSend) {
  struct Case {
    const char* what;
    bool reader_gone;
    std::error_code expected;
  };
  const Case cases[] = {
      {"a reader that takes nothing", false, peer_stopped_reading()},
      {"a reader gone", true, {EPIPE, std::system_category()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    if (c.reader_gone) {
      ::close(pair.receive);
      pair.receive = -1;
    }
    SendBacklog backlog;
    const std::string record(16 << 10, 'r');
    std::size_t writes = 0;
    while (!backlog.failure() && writes++ < 1000) {
      backlog.write(pair.send, record.data(), record.size());
      EXPECT_LE(backlog.capacity(), SendBacklog::kLimit);
    }
    EXPECT_EQ(backlog.failure(), c.expected) << backlog.failure().message();
    EXPECT_EQ(backlog.size(), 0u);
    EXPECT_EQ(backlog.capacity(), 0u);
    const std::size_t sent = backlog.sent();
    backlog.write(pair.send, record.data(), record.size());
    EXPECT_EQ(backlog.flush(pair.send), c.expected);
    EXPECT_EQ(backlog.sent(), sent) << "bytes went out after the failure";
    EXPECT_EQ(backlog.size(), 0u);
  }
  EXPECT_NE(peer_stopped_reading().message().find("the server stopped reading"), std::string::npos)
      << peer_stopped_reading().message();
}

}  // namespace
}  // namespace quotarch::common
