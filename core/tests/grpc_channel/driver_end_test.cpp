// How the connection driver ends when the end comes from its writer, over an in-memory transport
// that controls what is in flight when the writer fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "grpc/connection.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::grpc::connection {
namespace {

using namespace std::chrono_literals;

// A transport in memory. Reads hand out the queued chunks in order; every chunk after the first
// is handed out only once a write has failed, as bytes that had already arrived when the writer
// failed (a finished read that a cancel can no longer stop). With nothing queued, a read waits
// until cancel() or close(). The first write (the preface) goes through; every later one fails.
class HeldReadIo final : public IoStream {
 public:
  explicit HeldReadIo(std::deque<std::vector<std::uint8_t>> chunks) : chunks_(std::move(chunks)) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override {
    auto ex = co_await asio::this_coro::executor;
    if (!chunks_.empty()) {
      if (reads_++ > 0) {
        asio::steady_timer pause(ex);
        while (!write_failed_) {
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      std::vector<std::uint8_t> chunk = std::move(chunks_.front());
      chunks_.pop_front();
      const std::size_t n = std::min(chunk.size(), buf.size());
      std::memcpy(buf.data(), chunk.data(), n);
      co_return n;
    }
    if (stopped_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    idle_.emplace(ex, asio::steady_timer::time_point::max());
    co_await idle_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return 0;
  }
  asio::awaitable<void> write_all(asio::const_buffer, std::error_code& ec) override {
    if (writes_++ > 0) {
      ec = asio::error::broken_pipe;
      write_failed_ = true;
    }
    co_return;
  }
  std::size_t try_write(asio::const_buffer, std::error_code&) override { return 0; }
  void cancel() noexcept override {
    if (idle_) idle_->cancel();  // only a read that is waiting now
  }
  void close() noexcept override {
    stopped_ = true;
    cancel();
  }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::optional<asio::steady_timer> idle_;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
  bool write_failed_ = false;
  bool stopped_ = false;
};

// A failed write ends the connection even when the driver was not waiting in a read at that
// moment: the read that was already done is handled, then the driver stops instead of reading
// again and waiting for good.
TEST(DriverEnd, WriteFailureWhileTheLastReadIsQueuedEndsTheConnection) {
  const std::vector<std::uint8_t> settings = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> ping = {0, 0, 8, 6, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The server's SETTINGS makes the client write its ACK, which fails; the PING had arrived.
  auto hs = runtime::block_on(handshake(std::make_unique<HeldReadIo>(
      std::deque<std::vector<std::uint8_t>>{settings, ping})));
  ASSERT_TRUE(hs && *hs);
  SendRequest send = (*hs)->send;
  auto& driver = (*hs)->driver;
  auto waited = runtime::block_on(runtime::run_with_optional_deadline(10s, driver.join()));
  ASSERT_TRUE(waited) << waited.error().message;
  if (!*waited) driver.abort();  // a stuck driver is let go before its handle is
  ASSERT_TRUE(*waited) << "the driver is still running";
  EXPECT_TRUE(**waited) << (**waited).error().message;
  EXPECT_TRUE(send.is_closed());
}

}  // namespace
}  // namespace quotarch::grpc::connection
