#pragma once

// Shared pieces of the channel tests: running a coroutine on the shared runtime from a test
// thread, a TLS client context that trusts a stand-in's CA, a request of a real method, and
// reading a whole response.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "proto/beta_endpoints.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "support/shared_peer.h"
#include "support/test_time.h"

namespace quotarch::grpc::testing {

// Runs `body` on the shared runtime and waits for it.
template <class T>
T run(asio::awaitable<T> body) {
  auto r = runtime::block_on(std::move(body));
  if (!r) throw std::runtime_error("task failed: " + r.error().message.str());
  return std::move(*r);
}

// A client context as the historical client builds one (verification on, ALPN "h2"), trusting
// only `ca_file`.
inline std::shared_ptr<asio::ssl::context> tls_context(const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  if (!ca_file.empty()) ctx->load_verify_file(ca_file);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
  return ctx;
}

inline constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
inline constexpr const char* kCalendarPath = "/BetaEndpoints.BetaKestrium/GetCalendarOpenToday";

// A framed StockListSymbolsRequest with empty parameters, for stand-ins that do not read the
// request.
inline constexpr std::string_view kSymbolsPath = "/BetaEndpoints.BetaKestrium/GetStockListSymbols";
inline Bytes symbols_request_frame() {
  static const std::vector<std::uint8_t> frame = {0, 0, 0, 0, 2, 0x12, 0x00};
  return Bytes::copy_of(frame);
}

inline proto::CalendarOpenTodayRequest calendar_request(std::string session = "sess-1") {
  proto::CalendarOpenTodayRequest req;
  req.query_info.emplace();
  req.query_info->session.emplace();
  req.query_info->session->session_id = std::move(session);
  req.query_info->client_type = "python";
  req.params.emplace();
  return req;
}

struct Collected {
  std::vector<proto::ResponseData> messages;
  std::optional<channel::ChannelError> error;
};

// Reads `reader` to its end.
inline asio::awaitable<Collected> collect(stream::ServerStreaming& reader) {
  Collected out;
  while (auto item = co_await reader.next()) {
    if (*item) {
      out.messages.push_back(std::move(**item));
    } else {
      out.error.emplace(std::move(item->error()));
    }
  }
  co_return out;
}

// A suite sharing one scripted HTTP/2 stand-in (testing/peers/h2raw), reset before each test.
class H2RawSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_.start({.script = "h2raw/server.py"});
  }
  static void TearDownTestSuite() { peer_.stop(); }
  void SetUp() override {
    ASSERT_TRUE(peer_.running());
    ASSERT_TRUE(peer_->command("reset"));
  }

  static inline tests::support::SharedPeer peer_;
};

// Waits (bounded, scaled with the machine) until `done()` holds.
using tests::support::eventually;

}  // namespace quotarch::grpc::testing
