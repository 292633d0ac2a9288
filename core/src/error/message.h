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
// or is marked, at a greppable `ours(`, as the client's. The log facade's targets, messages,
// field names and fields take the same door (observability/log.h).
//
// It widens the shared library's Message (vexa/error/message.h), whose door `ours` is the one
// door of both: a component error of either library holds a Message made where its text is
// composed, never a string that its to_error wraps. Nothing that borrows a text (a log value or
// text, a message part) takes a temporary that owns it, so none is kept past its statement
// (core/tests/error/refused_texts.cpp keeps both so).

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "error/server_text.h"
#include "vexa/error/message.h"

namespace quotarch::error {

class Error;

namespace detail {
using vexa::error::detail::constant_text;
using vexa::error::detail::literal_text;
using vexa::error::detail::SignedNumber;
using vexa::error::detail::UnsignedNumber;
}  // namespace detail

// THE door for a text the client composed from its own data (see the head of this file), the
// shared library's own (vexa/error/message.h): `ours(view)` borrows the text for the statement,
// `ours(std::string&&)` hands a temporary over whole. Never bytes a peer sent, whole or in part,
// nor a library's text that may hold them (curl's error buffer, a parser's message that quotes
// its input): those go through the screen (auth/known_secrets.h) and come as an
// error::ServerText.
using vexa::error::ours;
using vexa::error::Ours;
using vexa::error::OwnedOurs;

class Message;

// One part of a composed message: a literal, a screened server text, a door text, another
// message, an integer, or another Error's display text (itself made only of such parts). It
// cannot be copied, so a part kept past its statement (whose text may end with it) is of no use.
class MessagePart : public vexa::error::MessagePart {
  using Base = vexa::error::MessagePart;

 public:
  template <std::size_t N>
  consteval MessagePart(const char (&text)[N]) : Base(text) {}  // NOLINT: implicit from a literal
  MessagePart(const ServerText& text) noexcept : Base(Vouched{}, text.view()) {}  // NOLINT
  MessagePart(const Ours& text) noexcept : Base(text) {}                         // NOLINT
  MessagePart(const OwnedOurs& text) noexcept : Base(text) {}                     // NOLINT
  MessagePart(const vexa::error::Message& text) noexcept : Base(text) {}          // NOLINT
  MessagePart(const Error& error) noexcept;                                       // NOLINT
  template <class I>
  requires detail::SignedNumber<I> || detail::UnsignedNumber<I>
  MessagePart(I v) noexcept : Base(v) {}  // NOLINT
};

class Message : public vexa::error::Message {
  using Base = vexa::error::Message;

 public:
  constexpr Message() noexcept = default;
  template <std::size_t N>
  consteval Message(const char (&text)[N]) : Base(text) {}  // NOLINT: implicit from a literal
  Message(const ServerText& text) : Base(std::string(text.view())) {}  // NOLINT
  Message(const Ours& text) : Base(text) {}                            // NOLINT
  Message(OwnedOurs&& text) : Base(std::move(text)) {}                 // NOLINT
  // A text of the shared library: made through the same door.
  Message(const vexa::error::Message& text) : Base(text) {}  // NOLINT
  Message(vexa::error::Message&& text) noexcept : Base(std::move(text)) {}  // NOLINT
  // The parts joined in order.
  Message(std::initializer_list<MessagePart> parts) { join(parts); }  // NOLINT

  // The text in double quotes with backslash escapes (error::quoted): still the door's.
  Message quoted() const;
};

}  // namespace quotarch::error
