#include "observability/metrics.h"

#include "observability/slot.h"

namespace quotarch::observability::metrics {

namespace {
[[maybe_unused]] const bool g_slot_prepared = prepare_global_slot<Recorder>();

GlobalSlot<Recorder>& recorders() {
  return global_slot<Recorder>();
}
}  // namespace

std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder) {
  // Raised first: a value recorded after the installation (in the order of any thread) looks
  // at the slot.
  if (recorder) detail::g_recorder_installed_once.store(true, std::memory_order_release);
  return recorders().exchange(std::move(recorder));
}

namespace detail {

std::atomic<bool> g_recorder_installed_once{false};

void increment_installed_counter(std::string_view name, std::span<const Label> labels,
                                 std::uint64_t value) {
  if (auto r = recorders().load()) r->increment_counter(name, labels, value);
}

void record_installed_histogram(std::string_view name, double value,
                                std::span<const Label> labels) {
  if (auto r = recorders().load()) r->record_histogram(name, labels, value);
}

}  // namespace detail

}  // namespace quotarch::observability::metrics
