#pragma once

// Hands log events to the host's logging. The layer filters nothing itself: the host's own
// logger configuration decides, and the event's text is built only once the host has said
// that the logger is enabled for the event's level.
//
// Logger name: the event's target with every "::" replaced by "." (quotarch::hadrim::client
// logs to quotarch.hadrim.client). Level numbers: TRACE 5, DEBUG 10, INFO 20, WARN 30,
// ERROR 40. Text: the message, then " name=value" for every field, texts in double quotes
// with backslash escapes, other values in their plain form.

#include <memory>
#include <string>
#include <string_view>

#include "observability/log.h"

namespace quotarch::logging_bridge {

namespace log = observability::log;

int python_level(log::Level level) noexcept;
std::string logger_name(std::string_view target);

// Turns one event's fields into text, one visit per field in the event's order.
class EventFormatter {
 public:
  // The field named "message" extends the message text as it is; every other field appends
  // " name=value" to the field text.
  void visit(std::string_view name, const log::Value& value);

  const std::string& message() const noexcept { return message_; }
  const std::string& fields() const noexcept { return fields_; }
  // The message text followed by the field text.
  std::string text() const { return message_ + fields_; }

 private:
  std::string message_;
  std::string fields_;
};

// The log text of one event: connected channels=4 host="h".
std::string format_event(const log::Event& event);

// Produces an event's text on demand.
class TextSource {
 public:
  virtual std::string text() const = 0;

 protected:
  ~TextSource() = default;
};

// The host's logging, as the layer sees it. The Python module implements it.
class LogHost {
 public:
  virtual ~LogHost() = default;
  // Logs to the logger `logger` at `level` if, and only if, the host says that logger is
  // enabled for the level; only then is `text` asked for the text. Never reports failure;
  // may drop the event. Not noexcept: the host may end the calling thread by unwinding it.
  virtual void deliver(std::string_view logger, int level, const TextSource& text) = 0;
};

// The sink that forwards every event to a LogHost.
class PythonLoggingLayer : public log::Sink {
 public:
  explicit PythonLoggingLayer(std::shared_ptr<LogHost> host) : host_(std::move(host)) {}

  // Always true: what is shown is decided by the host's logger configuration alone.
  bool enabled(std::string_view target, log::Level level) const override;
  void on_event(const log::Event& event) override;

 private:
  std::shared_ptr<LogHost> host_;
};

// Installs a PythonLoggingLayer over `host` as the process-wide sink.
void install(std::shared_ptr<LogHost> host);

}  // namespace quotarch::logging_bridge
