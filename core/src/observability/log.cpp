/*
 * Keeps the process-wide sink in a global slot and delivers events to it on the calling thread. An
 * emit loads the sink, asks whether it wants the target and level, and only then hands over an
 * event that borrows the caller's texts and fields. A sink turns field values into text through
 * Value's append methods.
 */
#include "observability/log.h"

#include <atomic>
#include <new>

#include "error/text.h"
#include "observability/slot.h"

namespace quotarch::observability::log {

namespace {
[[maybe_unused]] const bool g_slot_prepared = prepare_global_slot<Sink>();

GlobalSlot<Sink>& sinks() {
  return global_slot<Sink>();
}

std::atomic<std::uint64_t> g_dropped_for_memory{0};
}  // namespace

std::uint64_t dropped_for_memory() noexcept {
  return g_dropped_for_memory.load(std::memory_order_relaxed);
}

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
    // The constructor stores a bool in u_ as 0 or 1, so it is read back from there.
    case Kind::Bool:
      out.append(u_ ? "true" : "false");
      break;
    case Kind::Display:
      fmt_(obj_, out);
      break;
  }
}

// Only Kind::Text is quoted: a display value, though also text, is appended bare.
void Value::append_quoted(std::string& out) const {
  if (kind_ == Kind::Text) {
    error::append_quoted(out, text_);
  } else {
    append_plain(out);
  }
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  return sinks().exchange(std::move(sink));
}

std::shared_ptr<Sink> current_sink() {
  return sinks().load();
}

bool enabled(Text target, Level level) {
  try {
    auto sink = sinks().load();
    return sink && sink->enabled(target, level);
  } catch (const std::bad_alloc&) {
    return false;  // the event could not be made either
  }
}

void emit(Level level, Text target, Text message,
          std::initializer_list<Field> fields) {
  // The span views the list's own array, which lasts only for the caller's full expression.
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, Text target, Text message,
          std::span<const Field> fields) {
  // A record that cannot be made for want of memory is dropped: a log call never ends the
  // work it reports on. Anything else a sink throws (a host unwinding the thread) goes on.
  try {
    // This shared_ptr keeps the sink alive until delivery ends, even if set_sink replaces it
    // meanwhile.
    auto sink = sinks().load();
    if (!sink || !sink->enabled(target, level)) return;
    sink->on_event(Event{level, target, message, fields});
  } catch (const std::bad_alloc&) {
    // Memory failures thrown by the sink itself are counted here too.
    g_dropped_for_memory.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quotarch::observability::log
