#pragma once

// The text of an error, and the one door for text a program composed from its own values.
//
// A Message is made in one of three ways, and nothing else compiles:
//   - a string literal, Message m = "bad right": the constructor is consteval and reads every
//     byte, so an array filled at run time (a local, a global or a static `char[]`) is refused;
//   - `ours(text)`, a text the program composed from its own values (a number it formatted, a
//     name of its own, an argument its caller gave it);
//   - a braced list of such parts and integers, {"row ", n, ": ", ours(name)}, joined in order.
// A std::string, a const char*, a string_view or a writable char array does not convert, so a
// site that would quote bytes from elsewhere does not build until it is marked, at a greppable
// `ours(`, as the program's own. A library above this one widens the parts (quotarch's
// error::Message also takes a screened server text and an Error) and keeps the same door.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::error {

namespace detail {
// The text of a constant, read byte by byte at compile time: reading the bytes of an array that
// is not a constant (one filled at run time) is no constant expression, so the call does not
// compile.
consteval std::string_view constant_text(std::string_view text) {
  unsigned sum = 0;
  for (const char c : text) sum += static_cast<unsigned char>(c);
  (void)sum;
  return text;
}
// The integers a text shows as numbers: not a char (a byte of text) nor a bool.
template <class I>
concept SignedNumber = std::signed_integral<I> && !std::same_as<I, char>;
template <class U>
concept UnsignedNumber = std::unsigned_integral<U> && !std::same_as<U, bool>;
// The text of a string literal (its last byte the terminating NUL).
template <std::size_t N>
consteval std::string_view literal_text(const char (&text)[N]) {
  if (text[N - 1] != '\0') throw "not a string literal";
  return constant_text(std::string_view(text, N - 1));
}
}  // namespace detail

// A text the program composed from its own values, borrowed on its way into a Message or a log
// field: it is used where it is made (it cannot be copied or kept).
class Ours {
 public:
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  friend Ours ours(std::string_view text) noexcept;
  friend Ours ours(const char* text) noexcept;
  explicit Ours(std::string_view text) noexcept : view_(text) {}
  std::string_view view_;
};

// A text the program composed, handed over whole: `ours` of a temporary std::string. It holds
// the string, so a Message takes it without a copy; nothing that only borrows (a log field)
// takes it, since what it borrowed would end with the statement.
class OwnedOurs {
 public:
  OwnedOurs(const OwnedOurs&) = delete;
  OwnedOurs& operator=(const OwnedOurs&) = delete;
  std::string_view view() const noexcept { return text_; }
  std::string take() && noexcept { return std::move(text_); }

 private:
  friend OwnedOurs ours(std::string&& text) noexcept;
  explicit OwnedOurs(std::string&& text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

// THE door for a text the program composed from its own data (see the head of this file).
inline Ours ours(std::string_view text) noexcept {
  return Ours(text);
}
inline Ours ours(const char* text) noexcept {
  return Ours(text);
}
inline OwnedOurs ours(std::string&& text) noexcept {
  return OwnedOurs(std::move(text));
}
class Message;
// A Message is through the door already, and one that is a temporary would leave the text it
// borrowed behind: it is used as it is.
Ours ours(const Message&& text) = delete;

// One part of a composed message: a literal, a door text, another message or an integer. It
// borrows its text for the statement that joins it, so it cannot be copied: a part kept past
// its statement cannot be used.
class MessagePart {
 public:
  template <std::size_t N>
  consteval MessagePart(const char (&text)[N])  // NOLINT: implicit from a literal
      : kind_(Kind::Literal), text_(detail::literal_text(text)) {}
  MessagePart(const Ours& text) noexcept : kind_(Kind::Text), text_(text.view()) {}  // NOLINT
  // Borrowed until the end of the statement, as the temporary it came from.
  MessagePart(const OwnedOurs& text) noexcept : kind_(Kind::Text), text_(text.view()) {}  // NOLINT
  MessagePart(const Message& text) noexcept;                                            // NOLINT
  template <detail::SignedNumber I>
  MessagePart(I v) noexcept : kind_(Kind::Signed), i_(v) {}  // NOLINT
  template <detail::UnsignedNumber U>
  MessagePart(U v) noexcept : kind_(Kind::Unsigned), u_(v) {}  // NOLINT

  MessagePart(const MessagePart&) = delete;
  MessagePart& operator=(const MessagePart&) = delete;

  // Bytes the part adds, or an estimate for a number and a shown object.
  std::size_t size_hint() const noexcept { return kind_ <= Kind::Text ? text_.size() : 20; }
  void append_to(std::string& out) const;

 protected:
  // For a library that widens the parts: a text it vouches for, or an object shown by its
  // display text (`show` appends it).
  struct Vouched {};
  constexpr MessagePart(Vouched, std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}
  MessagePart(const void* shown, void (*show)(const void*, std::string&)) noexcept
      : kind_(Kind::Shown), shown_(shown), show_(show) {}

 private:
  friend class Message;
  enum class Kind : std::uint8_t { Literal, Text, Signed, Unsigned, Shown };
  Kind kind_;
  std::string_view text_{};
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  const void* shown_ = nullptr;
  void (*show_)(const void*, std::string&) = nullptr;
};

class Message {
 public:
  constexpr Message() noexcept = default;
  template <std::size_t N>
  consteval Message(const char (&text)[N])  // NOLINT: implicit from a literal
      : view_(detail::literal_text(text)) {}
  Message(const Ours& text) : Message(std::string(text.view())) {}  // NOLINT
  Message(OwnedOurs&& text) : Message(std::move(text).take()) {}  // NOLINT
  // The parts joined in order.
  Message(std::initializer_list<MessagePart> parts) { join(parts); }  // NOLINT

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

 protected:
  // A text the program holds: kept where it is (the string object does not move, so the view
  // stays valid when the Message moves).
  explicit Message(std::string&& text) : owned_(new std::string(std::move(text))) {
    view_ = *owned_;
  }
  // The parts joined; a lone literal stays a literal (nothing to copy). Part is MessagePart or
  // a widening of it.
  template <class Part>
  void join(std::initializer_list<Part> parts) {
    if (parts.size() == 1) {
      const MessagePart& only = *parts.begin();
      if (only.kind_ == MessagePart::Kind::Literal) {
        view_ = only.text_;
        return;
      }
    }
    std::string out;
    std::size_t size = 0;
    for (const MessagePart& p : parts) size += p.size_hint();
    out.reserve(size);
    for (const MessagePart& p : parts) p.append_to(out);
    *this = Message(std::move(out));
  }

 private:
  // The literal's bytes, or *owned_.
  std::string_view view_{};
  std::string* owned_ = nullptr;
};

inline MessagePart::MessagePart(const Message& text) noexcept
    : kind_(Kind::Text), text_(text.view()) {}

}  // namespace vexa::error
