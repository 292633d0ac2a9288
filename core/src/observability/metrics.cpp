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
  return recorders().exchange(std::move(recorder));
}

void increment_counter(std::string_view name, std::initializer_list<Label> labels,
                       std::uint64_t value) {
  if (auto r = recorders().load())
    r->increment_counter(name, {labels.begin(), labels.size()}, value);
}

void record_histogram(std::string_view name, double value, std::initializer_list<Label> labels) {
  if (auto r = recorders().load())
    r->record_histogram(name, {labels.begin(), labels.size()}, value);
}

}  // namespace quotarch::observability::metrics
