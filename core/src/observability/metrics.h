#pragma once

// The metrics facade: counters and histograms looked up by name and labels when recorded.
// No exporter is built in and no recorder is installed by default, so every value is
// discarded at the cost of one atomic load; tests install a recorder of their own.
//
//   namespace metrics = quotarch::observability::metrics;
//   metrics::increment_counter(metrics::kGrpcRequests, {{"endpoint", name}});
//   metrics::record_histogram(metrics::kGrpcLatencyMs, elapsed_ms, {{"endpoint", name}});

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace quotarch::observability::metrics {

// Metric names: "quotarch.", an area, ".", a name.
inline constexpr std::string_view kGrpcRequests = "quotarch.grpc.requests";     // endpoint
inline constexpr std::string_view kGrpcErrors = "quotarch.grpc.errors";         // endpoint
inline constexpr std::string_view kGrpcRetries = "quotarch.grpc.retries";       // endpoint
inline constexpr std::string_view kGrpcLatencyMs = "quotarch.grpc.latency_ms";  // endpoint
inline constexpr std::string_view kAuthRequests = "quotarch.auth.requests";
inline constexpr std::string_view kAuthLatencyMs = "quotarch.auth.latency_ms";
inline constexpr std::string_view kAuthRefresh = "quotarch.auth.refresh";
inline constexpr std::string_view kStrevoEvents = "quotarch.strevo.events";  // kind
inline constexpr std::string_view kStrevoDecodeFailures =
    "quotarch.strevo.decode_failures";  // kind
inline constexpr std::string_view kStrevoInvalidPriceType =
    "quotarch.strevo.invalid_price_type";                                              // kind
inline constexpr std::string_view kStrevoDisconnects = "quotarch.strevo.disconnects";  // reason
inline constexpr std::string_view kStrevoReconnects = "quotarch.strevo.reconnects";
inline constexpr std::string_view kStrevoDrainYields = "quotarch.strevo.drain_yields";

struct Label {
  std::string_view key;
  std::string_view value;
};

// Receives every recorded value. Called on any thread; implementations guard their state.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void increment_counter(std::string_view name, std::span<const Label> labels,
                                 std::uint64_t value) = 0;
  virtual void record_histogram(std::string_view name, std::span<const Label> labels,
                                double value) = 0;
};

// Installs the process-wide recorder (nullptr removes it); returns the previous one.
std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder);

namespace detail {
// Raised before the first recorder is installed and never lowered: until then a value is
// dropped inline, without a call (counters sit on paths run per tick).
extern std::atomic<bool> g_recorder_installed_once;
void increment_installed_counter(std::string_view name, std::span<const Label> labels,
                                 std::uint64_t value);
void record_installed_histogram(std::string_view name, double value,
                                std::span<const Label> labels);
}  // namespace detail

// Adds `value` to the counter; no effect without a recorder. Never fails.
inline void increment_counter(std::string_view name, std::initializer_list<Label> labels = {},
                              std::uint64_t value = 1) {
  if (detail::g_recorder_installed_once.load(std::memory_order_acquire)) {
    detail::increment_installed_counter(name, {labels.begin(), labels.size()}, value);
  }
}
// Records one sample into the histogram; no effect without a recorder. Never fails.
inline void record_histogram(std::string_view name, double value,
                             std::initializer_list<Label> labels = {}) {
  if (detail::g_recorder_installed_once.load(std::memory_order_acquire)) {
    detail::record_installed_histogram(name, value, {labels.begin(), labels.size()});
  }
}

}  // namespace quotarch::observability::metrics
