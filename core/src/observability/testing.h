#pragma once

// Test doubles for the log and metrics facades: a sink that keeps every event and a recorder
// that keeps every value, each installed for one scope.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/log.h"
#include "observability/metrics.h"

namespace quotarch::observability::testing {

struct CapturedField {
  std::string name;
  std::string value;  // the value's ordinary form (texts unquoted)
  log::Value::Kind kind;
};

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;

  // The named field, or nullptr.
  const CapturedField* field(std::string_view name) const;
};

// Keeps every event at or above `min_level`.
class CapturingSink : public log::Sink {
 public:
  explicit CapturingSink(log::Level min_level = log::Level::Trace) : min_level_(min_level) {}

  bool enabled(std::string_view target, log::Level level) const override;
  void on_event(const log::Event& event) override;

  std::vector<CapturedEvent> events() const;
  // The events of one target.
  std::vector<CapturedEvent> events_of(std::string_view target) const;
  void clear();

 private:
  log::Level min_level_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

// Installs a sink for the lifetime of the guard and puts the previous one back.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<log::Sink> sink)
      : previous_(log::set_sink(std::move(sink))) {}
  ~ScopedSink() { log::set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<log::Sink> previous_;
};

// Installs a fresh CapturingSink for one scope.
class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::Trace)
      : sink_(std::make_shared<CapturingSink>(min_level)), guard_(sink_) {}
  CapturingSink& sink() { return *sink_; }
  std::vector<CapturedEvent> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  ScopedSink guard_;
};

// Keeps counter totals and histogram samples by name and labels.
class TestRecorder : public metrics::Recorder {
 public:
  void increment_counter(std::string_view name, std::span<const metrics::Label> labels,
                         std::uint64_t value) override;
  void record_histogram(std::string_view name, std::span<const metrics::Label> labels,
                        double value) override;

  // Labels are matched as given, in order.
  std::uint64_t counter(std::string_view name,
                        std::initializer_list<metrics::Label> labels = {}) const;
  std::vector<double> histogram(std::string_view name,
                                std::initializer_list<metrics::Label> labels = {}) const;

 private:
  static std::string key(std::string_view name, std::span<const metrics::Label> labels);
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> counters_;
  std::map<std::string, std::vector<double>> histograms_;
};

// Installs a fresh TestRecorder for one scope.
class MetricsCapture {
 public:
  MetricsCapture()
      : recorder_(std::make_shared<TestRecorder>()), previous_(metrics::set_recorder(recorder_)) {}
  ~MetricsCapture() { metrics::set_recorder(std::move(previous_)); }
  MetricsCapture(const MetricsCapture&) = delete;
  MetricsCapture& operator=(const MetricsCapture&) = delete;
  TestRecorder& recorder() { return *recorder_; }

 private:
  std::shared_ptr<TestRecorder> recorder_;
  std::shared_ptr<metrics::Recorder> previous_;
};

}  // namespace quotarch::observability::testing
