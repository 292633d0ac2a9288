/*
 * Copies log events and metric values into memory under each object's mutex, and hands them back
 * by value, so a test can inspect them while other threads still report. Metric writes and lookups
 * meet through one composite string key, which both sides build with the same function.
 */
#include "observability/testing.h"

namespace quotarch::observability::testing {

// With duplicate names the first match wins; the pointer is good only while this event's `fields`
// stays alive and unchanged.
const CapturedField* CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The level test is made only here: `on_event` stores whatever it is handed.
bool CapturingSink::enabled(std::string_view, log::Level level) const {
  return level >= min_level_;
}

void CapturingSink::on_event(const log::Event& event) {
  // Built before the lock is taken, so the string copying does not hold up other threads.
  CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
  for (const auto& f : event.fields) {
    copy.fields.push_back({std::string(f.name), f.value.plain(), f.value.kind()});
  }
  std::lock_guard lock(mu_);
  events_.push_back(std::move(copy));
}

std::vector<CapturedEvent> CapturingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<CapturedEvent> CapturingSink::events_of(std::string_view target) const {
  std::vector<CapturedEvent> out;
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::string TestRecorder::key(std::string_view name, std::span<const metrics::Label> labels) {
  std::string k(name);
  // Name `hits` with labels a=1, b=2 gives hits, 0x1f, a=1, 0x1f, b=2; swapping the labels gives a
  // different key.
  for (const auto& l : labels) {
    k.push_back('\x1f');
    k.append(l.key);
    k.push_back('=');
    k.append(l.value);
  }
  return k;
}

void TestRecorder::increment_counter(std::string_view name, std::span<const metrics::Label> labels,
                                     std::uint64_t value) {
  std::lock_guard lock(mu_);
  // A key's first use starts from zero.
  counters_[key(name, labels)] += value;
}

void TestRecorder::record_histogram(std::string_view name, std::span<const metrics::Label> labels,
                                    double value) {
  std::lock_guard lock(mu_);
  histograms_[key(name, labels)].push_back(value);
}

std::uint64_t TestRecorder::counter(std::string_view name,
                                    std::initializer_list<metrics::Label> labels) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(key(name, {labels.begin(), labels.size()}));
  // A lookup inserts nothing; an unseen key reads as 0.
  return it == counters_.end() ? 0 : it->second;
}

std::vector<double> TestRecorder::histogram(std::string_view name,
                                            std::initializer_list<metrics::Label> labels) const {
  std::lock_guard lock(mu_);
  auto it = histograms_.find(key(name, {labels.begin(), labels.size()}));
  return it == histograms_.end() ? std::vector<double>{} : it->second;
}

}  // namespace quotarch::observability::testing
