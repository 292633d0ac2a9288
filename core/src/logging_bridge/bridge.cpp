#include "logging_bridge/bridge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "common/thread_scratch.h"

namespace quotarch::logging_bridge {

namespace {

using Clock = std::chrono::steady_clock;

// How long a refusal is trusted without a change the host announced: a change the host makes
// without announcing it (in Python, a logger's `disabled` set back to False) shows within this
// time. A level assigned to a Python logger directly is not seen even then: Python's logging
// answers from its own cache until a call that announces a change clears it.
constexpr auto kRefusalLife = std::chrono::seconds(1);

std::size_t level_index(log::Level level) noexcept {
  return static_cast<std::size_t>(level) < 5 ? static_cast<std::size_t>(level) : 4;
}

// The refusals one thread has had for one target of one layer.
struct Refusals {
  std::uint64_t layer;
  std::string target;
  std::uint64_t configuration;
  std::array<Clock::time_point, 5> until{};  // by level; the default: none
};

// A thread logs to a few targets: a short list of its own, looked up by content; none when
// memory for it cannot be had (then no refusal is remembered).
using RefusalList = std::vector<Refusals>;

Refusals* refusals_of(RefusalList* refusals, std::uint64_t layer, std::string_view target) {
  if (refusals == nullptr) return nullptr;
  for (auto& r : *refusals) {
    if (r.layer == layer && r.target == target) return &r;
  }
  return nullptr;
}

std::atomic<std::uint64_t> next_layer{1};

}  // namespace

int python_level(log::Level level) noexcept {
  switch (level) {
    case log::Level::Trace:
      return 5;
    case log::Level::Debug:
      return 10;
    case log::Level::Info:
      return 20;
    case log::Level::Warn:
      return 30;
    case log::Level::Error:
      return 40;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

void EventFormatter::visit(std::string_view name, const log::Value& value) {
  if (name == "message") {
    value.append_plain(message_);
    return;
  }
  fields_.push_back(' ');
  fields_.append(name);
  fields_.push_back('=');
  value.append_quoted(fields_);
}

std::string format_event(const log::Event& event) {
  EventFormatter f;
  if (!event.message.empty()) f.visit("message", error::ours(event.message));
  for (const auto& field : event.fields) f.visit(field.name, field.value);
  return f.text();
}

PythonLoggingLayer::PythonLoggingLayer(std::shared_ptr<LogHost> host)
    : host_(std::move(host)), id_(next_layer.fetch_add(1, std::memory_order_relaxed)) {}

bool PythonLoggingLayer::enabled(std::string_view target, log::Level level) const {
  Refusals* r = refusals_of(common::thread_scratch<RefusalList>(), id_, target);
  if (r == nullptr) return true;
  auto& until = r->until[level_index(level)];
  if (until == Clock::time_point{}) return true;
  const auto configuration = host_->configuration();
  if (configuration && *configuration == r->configuration && Clock::now() < until) return false;
  until = {};
  return true;
}

void PythonLoggingLayer::on_event(const log::Event& event) {
  struct EventText final : TextSource {
    const log::Event& event;
    explicit EventText(const log::Event& e) : event(e) {}
    std::string text() const override { return format_event(event); }
  };
  // Read before the host is asked: a change during the delivery makes its answer stale.
  const auto configuration = host_->configuration();
  const auto outcome =
      host_->deliver(logger_name(event.target), python_level(event.level), EventText(event));
  if (outcome != LogHost::Outcome::Refused || !configuration) return;
  RefusalList* const refusals = common::thread_scratch<RefusalList>();
  Refusals* r = refusals_of(refusals, id_, event.target);
  if (r == nullptr) {
    if (refusals == nullptr) return;
    try {
      r = &refusals->emplace_back(Refusals{id_, std::string(event.target), *configuration});
    } catch (const std::bad_alloc&) {
      return;  // not remembered: the host is asked again next time
    }
  }
  if (r->configuration != *configuration) {
    r->configuration = *configuration;
    r->until = {};
  }
  r->until[level_index(event.level)] = Clock::now() + kRefusalLife;
}

void install(std::shared_ptr<LogHost> host) {
  log::set_sink(std::make_shared<PythonLoggingLayer>(std::move(host)));
}

}  // namespace quotarch::logging_bridge
