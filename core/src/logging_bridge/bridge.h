#pragma once

// Hands log events to the host's logging. The host's own logger configuration decides what is
// shown, and the event's text is built only once the host has said that the logger is enabled
// for the event's level. A thread whose event the host refused as below its logger's level
// remembers the refusal while the host's configuration stands, for at most a second, so that
// a disabled level on a hot path (a debug event per frame on the live stream's thread) costs
// no trip into the host; a change the host announces ends every remembered refusal at once.
//
// Logger name: the event's target with every "::" replaced by "." (quotarch::hadrim::client
// logs to quotarch.hadrim.client). Level numbers: TRACE 5, DEBUG 10, INFO 20, WARN 30,
// ERROR 40. Text: the message, then " name=value" for every field, texts in double quotes
// with backslash escapes, other values in their plain form.

#include <cstdint>
#include <memory>
#include <optional>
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
  // What became of an event: handed to the logger (or lost to a failure on the way), or
  // refused because the logger is not enabled for its level.
  enum class Outcome { Delivered, Refused };

  virtual ~LogHost() = default;
  // Logs to the logger `logger` at `level` if, and only if, the host says that logger is
  // enabled for the level; only then is `text` asked for the text. Never reports failure;
  // may drop the event. Not noexcept: the host may end the calling thread by unwinding it.
  virtual Outcome deliver(std::string_view logger, int level, const TextSource& text) = 0;
  // A number the host moves on whenever a change of its logger configuration may change what
  // a logger is enabled for; nothing when it cannot tell, and then every event asks it again.
  virtual std::optional<std::uint64_t> configuration() const { return std::nullopt; }
};

// The sink that forwards every event to a LogHost.
class PythonLoggingLayer : public log::Sink {
 public:
  explicit PythonLoggingLayer(std::shared_ptr<LogHost> host);

  // False only for a level of a target that the host refused on this thread, under its
  // present configuration, less than a second ago: the host's configuration alone decides.
  bool enabled(std::string_view target, log::Level level) const override;
  void on_event(const log::Event& event) override;

 private:
  std::shared_ptr<LogHost> host_;
  std::uint64_t id_;  // tells this layer's remembered refusals from another's
};

// Installs a PythonLoggingLayer over `host` as the process-wide sink.
void install(std::shared_ptr<LogHost> host);

}  // namespace quotarch::logging_bridge
