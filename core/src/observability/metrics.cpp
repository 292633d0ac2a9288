#include "observability/metrics.h"

#include <atomic>

namespace quotarch::observability::metrics {

namespace {

std::atomic<std::shared_ptr<Recorder>>& recorder_slot() {
  // Never destroyed: threads may still record while the process exits.
  static auto* slot = new std::atomic<std::shared_ptr<Recorder>>();
  return *slot;
}
std::atomic<bool> g_has_recorder{false};

std::shared_ptr<Recorder> installed() {
  if (!g_has_recorder.load(std::memory_order_acquire)) return nullptr;
  return recorder_slot().load();
}

}  // namespace

std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder) {
  const bool has = recorder != nullptr;
  auto previous = recorder_slot().exchange(std::move(recorder));
  g_has_recorder.store(has, std::memory_order_release);
  return previous;
}

void increment_counter(std::string_view name, std::initializer_list<Label> labels,
                       std::uint64_t value) {
  if (auto r = installed()) r->increment_counter(name, {labels.begin(), labels.size()}, value);
}

void record_histogram(std::string_view name, double value, std::initializer_list<Label> labels) {
  if (auto r = installed()) r->record_histogram(name, {labels.begin(), labels.size()}, value);
}

}  // namespace quotarch::observability::metrics
