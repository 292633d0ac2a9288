#pragma once

// Chunks for the decode tests: DataTable bytes, zstd frames, and controllable hooks that stand
// in for a stuck or failing decode thread.

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "observability/testing.h"
#include "proto/response.h"
#include "proto/wire_builder.h"

namespace quotarch::grpc::testing_support {

// A DataTable with these headers and no rows.
inline std::vector<std::uint8_t> table_bytes(std::initializer_list<std::string_view> headers) {
  proto::testing::Wire w;
  for (auto h : headers) w.bytes(1, h);
  return w.vec();
}

// One frame of `data`; without `states_size` its header does not give the size, as a
// compressor writing a stream makes it.
inline std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> data, bool states_size = true) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, states_size ? 1 : 0);
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

inline proto::ResponseData plain_chunk(std::vector<std::uint8_t> payload) {
  return proto::ResponseData{std::move(payload), std::nullopt, 0};
}

// A zstd chunk announcing `announced` bytes (default: the true size).
inline proto::ResponseData zstd_chunk(std::span<const std::uint8_t> payload,
                                      std::optional<std::int32_t> announced = std::nullopt) {
  return proto::ResponseData{zstd_frame(payload), proto::CompressionDescription{1, 1},
                             announced.value_or(static_cast<std::int32_t>(payload.size()))};
}

// Payloads starting with this text make the hooks below fail.
inline constexpr std::string_view kBoom = "boom";
inline std::vector<std::uint8_t> boom_bytes() {
  return {kBoom.begin(), kBoom.end()};
}

inline bool starts_with_boom(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
      .starts_with(kBoom);
}

// Shared state of the hooks: how often they ran, and a gate that holds them.
struct HookState {
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};  // threads waiting at the gate now

  void reset() {
    calls = 0;
    hold = false;
    held = 0;
  }
  void run(std::span<const std::uint8_t> bytes) {
    ++calls;
    ++held;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    --held;
    if (starts_with_boom(bytes)) throw std::runtime_error("injected decode failure");
  }
  void wait_held(int n) const {
    while (held.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

// The one ERROR event a worker failure logs, with the request's ids.
inline void expect_one_failure_event(const observability::testing::CapturingSink& sink,
                                     std::string_view target, std::string_view message,
                                     std::string_view channel_id, std::string_view request_id) {
  const auto events = sink.events_of(target);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, observability::log::Level::Error);
  EXPECT_EQ(events[0].message, message);
  EXPECT_EQ(events[0].field("channel_id")->value, channel_id);
  EXPECT_EQ(events[0].field("request_id")->value, request_id);
}

}  // namespace quotarch::grpc::testing_support
