#include "error/message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "error/error.h"
#include "support/server_text.h"

namespace quotarch::error {
namespace {

// An error's text is a literal, a screened text, a door text or a list of these and integers:
// a plain string does not convert (a static array filled at run time does not compile either,
// which no trait can see: tests/error/refused_texts.cpp shows it).
static_assert(std::is_constructible_v<Message, const char (&)[3]>);
static_assert(std::is_constructible_v<Message, const ServerText&>);
static_assert(!std::is_constructible_v<Message, std::string>);
static_assert(!std::is_constructible_v<Message, const std::string&>);
static_assert(!std::is_constructible_v<Message, std::string_view>);
static_assert(!std::is_constructible_v<Message, const char*>);
template <class T>
concept MakesAnError = requires(T text) {
  Error::transport(TransportErrorKind::Tcp, text);
  Error::config_invalid("k", text);
  Error::io(std::error_code(), text);
};
static_assert(MakesAnError<const char (&)[2]> && MakesAnError<const ServerText&>);
static_assert(!MakesAnError<std::string> && !MakesAnError<std::string_view>);

TEST(Message, PartsJoinInOrderAndKeepTheirText) {
  const ServerText quoted = testing::server_text("from the server");
  const Error inner = Error::timeout(5);
  const std::string own = "own";
  const Message m{"lead ", 42, " ", -7, " ", std::uint64_t{18446744073709551615ULL}, " [", quoted,
                  "] ", ours(own), " (", inner, ")"};
  EXPECT_EQ(m, "lead 42 -7 18446744073709551615 [from the server] own (Request deadline exceeded "
               "after 5 ms)");
  // A copy holds its own text; a move leaves the source empty and the text in place.
  Message copy = m;
  Message moved = std::move(copy);
  EXPECT_EQ(moved, m.view());
  EXPECT_TRUE(copy.empty());  // NOLINT: moved from on purpose
  // A literal, alone or as the one part of a list, is the literal's own bytes.
  static constexpr char kText[] = "fixed";
  const Message lit = kText;
  const Message listed{kText};
  EXPECT_EQ(lit.view().data(), kText);
  EXPECT_EQ(listed.view().data(), kText);
  EXPECT_STREQ(Message().c_str(), "");
  // A door text made of a temporary string is handed over whole.
  std::string made = "a text long enough not to sit in the string's own buffer";
  const char* bytes = made.data();
  const Message taken = ours(std::move(made));
  EXPECT_EQ(taken.view().data(), bytes);
}

TEST(Message, ServerTextsKeepTheirBoundWhenQuotedOrCutAtTheLineEnd) {
  const ServerText body = testing::server_text("first \"line\"\r\nsecond line");
  EXPECT_EQ(body.first_line(), "first \"line\"");
  EXPECT_EQ(body.first_line().cut_bytes(), body.cut_bytes() + 13);
  EXPECT_EQ(testing::server_text("a\"b").quoted(), "\"a\\\"b\"");
  const ServerText withheld = testing::server_text(std::string(100, 'x')).first_line();
  EXPECT_FALSE(withheld.withheld());
}

}  // namespace
}  // namespace quotarch::error
