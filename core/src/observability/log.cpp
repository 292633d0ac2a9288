#include "observability/log.h"

#include "error/text.h"

namespace quotarch::observability::log {

namespace {

// The installed sink, and a flag that lets the common "no sink" case skip the shared load.
std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  // Never destroyed: threads may still record while the process exits.
  static auto* slot = new std::atomic<std::shared_ptr<Sink>>();
  return *slot;
}
std::atomic<bool> g_has_sink{false};

}  // namespace

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

void Value::append_plain(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      out.append(text_);
      break;
    case Kind::Signed:
      error::append_int(out, i_);
      break;
    case Kind::Unsigned:
      error::append_int(out, u_);
      break;
    case Kind::Float:
      error::append_float(out, f_);
      break;
    case Kind::Bool:
      out.append(u_ ? "true" : "false");
      break;
    case Kind::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      for (char c : text_) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      break;
    }
    case Kind::Display:
      fmt_(obj_, out);
      break;
  }
}

void Value::append_quoted(std::string& out) const {
  if (kind_ == Kind::Text) {
    error::append_quoted(out, text_);
  } else {
    append_plain(out);
  }
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  const bool has = sink != nullptr;
  auto previous = sink_slot().exchange(std::move(sink));
  g_has_sink.store(has, std::memory_order_release);
  return previous;
}

std::shared_ptr<Sink> current_sink() {
  return sink_slot().load();
}

bool enabled(std::string_view target, Level level) {
  if (!g_has_sink.load(std::memory_order_acquire)) return false;
  auto sink = sink_slot().load();
  return sink && sink->enabled(target, level);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  auto sink = sink_slot().load();
  if (!sink || !sink->enabled(target, level)) return;
  sink->on_event(Event{level, target, message, fields});
}

}  // namespace quotarch::observability::log
