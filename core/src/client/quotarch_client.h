#pragma once

// The connected client behind the Python classes: the historical client, the login data and
// configuration it was made from, and the slot of the real-time stream. The historical side is
// connected for the client's whole life; the stream is started and stopped on demand (until a
// stream runtime is attached, the slot only ever holds the idle or stopped state).

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "auth/creds/credentials.h"
#include "config/config.h"
#include "error/error.h"
#include "hadrim/client.h"

namespace quotarch::client {

class QuotarchClient {
 public:
  // Logs in and opens the historical client. Owns its arguments for the whole connect; every
  // failure is the historical connect's, and nothing stays open after one.
  static asio::awaitable<Result<std::shared_ptr<QuotarchClient>>> connect(
      auth::creds::Credentials creds, config::DirectConfig config);

  QuotarchClient(std::shared_ptr<hadrim::HadrimClient> historical, auth::creds::Credentials creds,
                 config::DirectConfig config);
  ~QuotarchClient();
  QuotarchClient(const QuotarchClient&) = delete;
  QuotarchClient& operator=(const QuotarchClient&) = delete;

  const std::shared_ptr<hadrim::HadrimClient>& historical() const noexcept { return historical_; }
  const auth::creds::Credentials& credentials() const noexcept { return creds_; }
  const config::DirectConfig& config() const noexcept { return config_; }

  // Whether a stream is live. Lock-free.
  bool is_streaming() const noexcept { return streaming_.load(std::memory_order_acquire); }
  // The number of stops so far; a stream started earlier is stale once it changed.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Marks the slot stopped and retires a live stream. Never fails; safe to call again.
  void stop_streaming() noexcept;

 private:
  std::shared_ptr<hadrim::HadrimClient> historical_;
  auth::creds::Credentials creds_;
  config::DirectConfig config_;

  std::mutex slot_mu_;  // guards the retired list and the transitions of the slot
  std::atomic<bool> streaming_{false};
  std::atomic<std::uint64_t> generation_{0};
  // The consumer-finished flags of the streams retired so far.
  std::vector<std::shared_ptr<std::atomic<bool>>> retired_;
};

}  // namespace quotarch::client
