#pragma once

// The structured log facade: every component writes events (a target, a level, a message and
// named fields) through it. One process-wide sink receives them; with none installed an event
// costs one atomic load. The Python module installs the sink that forwards to `logging`.
//
//   namespace log = quotarch::observability::log;
//   log::info("quotarch::hadrim::client", "connected",
//             {{"channels", 4}, {"host", error::ours(host)}});
//
// Field values are borrowed for the duration of the call; `Value::display(error)` defers
// formatting of an Error until a sink actually writes the event.
//
// A target, a message and a field's name are a log::Text (below): a literal or a constant, a
// Message, a screened text or a door text, borrowed for the call.
//
// A field's text is one of four kinds, and nothing else compiles: a string literal (read byte
// by byte at compile time, so an array filled at run time is refused); an error::ServerText,
// which only the secret screen makes (a server's text, bounded and screened); an
// error::Message (an Error's text, itself made only of such parts); or `error::ours(text)`, a
// text the client composed from its own data: the same one door as an Error's text
// (error/message.h). A plain string, a string_view or a writable array is refused, so a new
// field that would quote bytes a peer sent does not build until it either goes through the
// screen or is marked, at a greppable `ours(`, as the client's.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/message.h"
#include "error/server_text.h"

namespace quotarch::observability::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view to_string(Level level) noexcept;

namespace detail {
// A value shown by its display text: an Error, or a type whose to_string() gives an
// error::Message (so its text, too, is made only of literals, screened texts and door texts).
template <class T>
concept DisplaysMessage = std::same_as<T, error::Error> || requires(const T& t) {
  { t.to_string() } -> std::convertible_to<const error::Message&>;
};
}  // namespace detail

// A target, an event's message or a field's name: a string literal or a constant view (read
// byte by byte at compile time, as a Value's literal), an error::Message or a screened text
// held by the caller, or `error::ours(text)`. It borrows its text for the call, so it takes no
// temporary that owns the text: a text composed for one event is a named Message.
class Text {
 public:
  template <std::size_t N>
  consteval Text(const char (&text)[N]) noexcept  // NOLINT
      : view_(error::detail::literal_text(text)) {}
  consteval Text(std::string_view text) noexcept  // NOLINT: a constant, e.g. a module's target
      : view_(error::detail::constant_text(text)) {}
  Text(const error::Message& text) noexcept : view_(text.view()) {}      // NOLINT
  Text(const error::ServerText& text) noexcept : view_(text.view()) {}   // NOLINT
  Text(const error::Ours& text) noexcept : view_(text.view()) {}         // NOLINT
  Text(const error::Message&&) = delete;
  Text(const error::ServerText&&) = delete;
  Text(const error::OwnedOurs&) = delete;

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }  // NOLINT: sinks read a view
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view_ == b; }

 private:
  std::string_view view_;
};

// One field value: a text, an integer, a float, a boolean, or an Error (or a Message's
// maker) shown in its display form.
class Value {
 public:
  enum class Kind : std::uint8_t { Text, Signed, Unsigned, Float, Bool, Display };

  // A fixed text of the source: a string literal. consteval, and every byte is read, so an
  // array filled at run time (a local, a global or a static member `char[]`) is refused.
  template <std::size_t N>
  consteval Value(const char (&text)[N]) noexcept  // NOLINT
      : kind_(Kind::Text), text_(error::detail::literal_text(text)) {}
  // A server's text, as the screen gave it.
  Value(const error::ServerText& text) noexcept : Value(Kind::Text, text.view()) {}  // NOLINT
  // An error's text (made of literals, screened texts and door texts).
  Value(const error::Message& text) noexcept : Value(Kind::Text, text.view()) {}  // NOLINT
  // A text the client composed from its own data, through the one door `error::ours(text)`.
  Value(const error::Ours& text) noexcept : Value(Kind::Text, text.view()) {}  // NOLINT
  // A value borrows its text: a temporary that owns it would end with the statement and leave
  // a kept Value pointing at nothing. Such a text is named first (or an Error shown by display).
  Value(const error::ServerText&&) = delete;
  Value(const error::Message&&) = delete;
  Value(const error::OwnedOurs&) = delete;
  // Any other text is refused: a text the client made itself is `error::ours(text)`, a peer's
  // text goes through the screen (auth/known_secrets.h) and comes here as an error::ServerText.
  Value(std::string_view) = delete;
  template <std::same_as<bool> B>
  Value(B b) noexcept : kind_(Kind::Bool), u_(b) {}  // NOLINT: not from a pointer
  template <vexa::error::detail::SignedNumber I>
  Value(I v) noexcept : kind_(Kind::Signed), i_(v) {}  // NOLINT
  template <vexa::error::detail::UnsignedNumber U>
  Value(U v) noexcept : kind_(Kind::Unsigned), u_(v) {}       // NOLINT
  Value(double v) noexcept : kind_(Kind::Float), f_(v) {}     // NOLINT
  Value(float v) noexcept : Value(static_cast<double>(v)) {}  // NOLINT

  // `obj` (an Error, or a value whose to_string() is an error::Message) shown by its display
  // text, formatted only when the event is written. `obj` must outlive the log call.
  template <detail::DisplaysMessage T>
  static Value display(const T& obj) noexcept {
    Value v(Kind::Display, {});
    v.obj_ = &obj;
    v.fmt_ = [](const void* p, std::string& out) {
      const T& t = *static_cast<const T*>(p);
      if constexpr (std::same_as<T, error::Error>) {
        out.append(t.to_string());
      } else {
        const error::Message& text = t.to_string();
        out.append(text.view());
      }
    };
    return v;
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view text() const noexcept { return text_; }
  std::int64_t as_signed() const noexcept { return i_; }
  std::uint64_t as_unsigned() const noexcept { return u_; }
  double as_float() const noexcept { return f_; }
  bool as_bool() const noexcept { return u_ != 0; }

  // The ordinary form: texts as they are, 42, -7, 1.5, 2.0, true, display values by their
  // display text.
  void append_plain(std::string& out) const;
  // As append_plain, but texts in double quotes with backslash escapes.
  void append_quoted(std::string& out) const;
  std::string plain() const {
    std::string s;
    append_plain(s);
    return s;
  }

 private:
  constexpr Value(Kind kind, std::string_view text) noexcept : kind_(kind), text_(text) {}

  Kind kind_;
  std::string_view text_{};
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
  };
  const void* obj_ = nullptr;
  void (*fmt_)(const void*, std::string&) = nullptr;
};

struct Field {
  Text name;
  Value value;
};

// One event as a sink sees it; everything is borrowed for the duration of the delivery.
struct Event {
  Level level;
  std::string_view target;   // module path of the emitter, e.g. "quotarch::hadrim::client"
  std::string_view message;  // may be empty
  std::span<const Field> fields;
};

// Receives every event. Called on any thread; implementations guard their own state.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether events of this target and level are wanted at all; must be cheap.
  virtual bool enabled(std::string_view target, Level level) const = 0;
  // Not noexcept on purpose: a host that ends a thread by unwinding it must be able to.
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// True when the installed sink wants events of this target and level; callers use it to skip
// work that only feeds a log event.
bool enabled(Text target, Level level);

// Delivers one event to the installed sink. An event that cannot be made for want of memory is
// dropped and counted (dropped_for_memory); nothing else is caught.
void emit(Level level, Text target, Text message, std::initializer_list<Field> fields = {});
void emit(Level level, Text target, Text message, std::span<const Field> fields);

// Events dropped so far because their record could not be allocated.
std::uint64_t dropped_for_memory() noexcept;

inline void trace(Text target, Text message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}
inline void debug(Text target, Text message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(Text target, Text message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(Text target, Text message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(Text target, Text message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}

// Lets through the first of every 1024 calls: for warnings on hot paths. Keep one per call
// site (a function-local static).
class RateLimiter {
 public:
  static constexpr std::uint64_t kEvery = 1024;
  bool allow() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) % kEvery == 0; }
  // How many calls were made so far, emitted or not.
  std::uint64_t calls() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace quotarch::observability::log
