#pragma once

// The text an Error carries, and the one door for text the client composed itself.
//
// A Message is made in one of four ways, and nothing else compiles:
//   - a string literal, Message m = "no data": the constructor is consteval and reads every
//     byte, so an array filled at run time (a local, a global or a static `char[]`) is refused;
//   - an error::ServerText, which only the secret screen makes (a server's text, bounded and
//     screened);
//   - `error::ours(text)`, a text the client composed from its own values: a number it
//     formatted, a setting, a host name it was given, an enum's name, a library's text that
//     holds no peer bytes (strerror, an exception's what() of thread creation);
//   - a braced list of such parts and integers, {"chunk ", n, " headers drifted: ", screened},
//     joined in order, so that a site composing its message needs the door rarely.
// A std::string, a const char*, a string_view or a writable char array does not convert, so a
// new site that would quote bytes a peer sent does not build until it goes through the screen
// or is marked, at a greppable `ours(`, as the client's. The log facade's fields take the same
// door (observability/log.h).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "error/server_text.h"

namespace quotarch::error {

class Error;

namespace detail {
// The text of a string literal, read byte by byte at compile time: reading the bytes of an
// array that is not a constant (one filled at run time) is no constant expression, so the
// call does not compile.
template <std::size_t N>
consteval std::string_view literal_text(const char (&text)[N]) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < N; ++i) sum += static_cast<unsigned char>(text[i]);
  if (text[N - 1] != '\0') throw "not a string literal";
  (void)sum;
  return std::string_view(text, N - 1);
}
}  // namespace detail

// A text the client composed from its own values, on its way into a Message or a log field.
// It borrows the text (or, made of a temporary std::string, hands it over without a copy), so
// it is used where it is made: it cannot be copied or kept.
class Ours {
 public:
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  friend Ours ours(std::string_view text) noexcept;
  friend Ours ours(const char* text) noexcept;
  friend Ours ours(std::string&& text) noexcept;
  friend class Message;
  explicit Ours(std::string_view text, std::string* movable = nullptr) noexcept
      : view_(text), movable_(movable) {}
  std::string_view view_;
  std::string* movable_;
};

// THE door for a text the client composed from its own data (see the head of this file).
// Never bytes a peer sent, whole or in part, nor a library's text that may hold them (curl's
// error buffer, a parser's message that quotes its input): those go through the screen
// (auth/known_secrets.h) and come as an error::ServerText.
inline Ours ours(std::string_view text) noexcept {
  return Ours(text);
}
inline Ours ours(const char* text) noexcept {
  return Ours(text);
}
inline Ours ours(std::string&& text) noexcept {
  return Ours(text, &text);
}

class Message;

// One part of a composed message: a literal, a screened server text, a door text, another
// message, an integer, or another Error's display text (itself made only of such parts).
class MessagePart {
 public:
  template <std::size_t N>
  consteval MessagePart(const char (&text)[N])  // NOLINT: implicit from a literal
      : kind_(Kind::Literal), text_(detail::literal_text(text)) {}
  MessagePart(const ServerText& text) noexcept  // NOLINT
      : kind_(Kind::Text), text_(text.view()) {}
  MessagePart(Ours text) noexcept : kind_(Kind::Text), text_(text.view()) {}  // NOLINT
  MessagePart(const Message& text) noexcept;                                 // NOLINT
  MessagePart(const Error& error) noexcept : kind_(Kind::Error), error_(&error) {}  // NOLINT
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) MessagePart(I v)
  noexcept : kind_(Kind::Signed), i_(v) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) MessagePart(U v)
  noexcept : kind_(Kind::Unsigned), u_(v) {}  // NOLINT

 private:
  friend class Message;
  enum class Kind : std::uint8_t { Literal, Text, Signed, Unsigned, Error };
  Kind kind_;
  std::string_view text_{};
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  const Error* error_ = nullptr;
};

class Message {
 public:
  constexpr Message() noexcept = default;
  template <std::size_t N>
  consteval Message(const char (&text)[N])  // NOLINT: implicit from a literal
      : view_(detail::literal_text(text)) {}
  Message(const ServerText& text) : Message(std::string(text.view())) {}  // NOLINT
  Message(Ours text)                                                      // NOLINT
      : Message(text.movable_ ? std::move(*text.movable_) : std::string(text.view_)) {}
  // The parts joined in order.
  Message(std::initializer_list<MessagePart> parts);  // NOLINT

  Message(const Message& o) : view_(o.view_) {
    if (o.owned_ != nullptr) view_ = *(owned_ = new std::string(*o.owned_));
  }
  Message(Message&& o) noexcept
      : view_(std::exchange(o.view_, {})), owned_(std::exchange(o.owned_, nullptr)) {}
  Message& operator=(Message o) noexcept {
    std::swap(view_, o.view_);
    std::swap(owned_, o.owned_);
    return *this;
  }
  constexpr ~Message() { delete owned_; }

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }  // NOLINT: readers take a view
  std::string str() const { return std::string(view_); }
  // NUL-terminated: a literal's bytes or the held string's.
  const char* c_str() const noexcept { return view_.empty() ? "" : view_.data(); }
  bool empty() const noexcept { return view_.empty(); }
  std::size_t size() const noexcept { return view_.size(); }

  friend bool operator==(const Message& a, std::string_view b) noexcept { return a.view_ == b; }
  // Written to a stream as its text.
  template <class Stream>
  requires requires(Stream& out, std::string_view v) { out << v; }
  friend Stream& operator<<(Stream& out, const Message& m) {
    out << m.view_;
    return out;
  }

 private:
  // A text the client holds: kept where it is (the string object does not move, so the view
  // stays valid when the Message moves).
  explicit Message(std::string&& text) : owned_(new std::string(std::move(text))) {
    view_ = *owned_;
  }

  // The literal's bytes, or *owned_.
  std::string_view view_{};
  std::string* owned_ = nullptr;
};

inline MessagePart::MessagePart(const Message& text) noexcept
    : kind_(Kind::Text), text_(text.view()) {}

}  // namespace quotarch::error
