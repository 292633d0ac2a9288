#include "logging_bridge/bridge.h"

namespace quotarch::logging_bridge {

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
  if (!event.message.empty()) f.visit("message", event.message);
  for (const auto& field : event.fields) f.visit(field.name, field.value);
  return f.text();
}

bool PythonLoggingLayer::enabled(std::string_view, log::Level) const {
  return true;
}

void PythonLoggingLayer::on_event(const log::Event& event) {
  struct EventText final : TextSource {
    const log::Event& event;
    explicit EventText(const log::Event& e) : event(e) {}
    std::string text() const override { return format_event(event); }
  };
  host_->deliver(logger_name(event.target), python_level(event.level), EventText(event));
}

void install(std::shared_ptr<LogHost> host) {
  log::set_sink(std::make_shared<PythonLoggingLayer>(std::move(host)));
}

}  // namespace quotarch::logging_bridge
