// Reading the gRPC status from trailers: the code's parse rules and refusals, and the message's
// percent-decoding with its fallbacks and the screen for secrets; the display and debug forms.

#include "grpc/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/known_secrets.h"
#include "support/server_text.h"

namespace quotarch::grpc::status {

using quotarch::testing::server_text;
namespace {

// Runs trailer lists through Status::from_trailers and compares the status or refusal with the
// expected one, then checks how a status is printed and turned into an Error. The table rows cover
// parsing, and an empty `error` marks a row that must succeed. The secret tests first register
// values with known_secrets, because the screening of messages depends on what is registered when
// the trailers are read. The last two tests build Status values directly and need no trailers.
struct TrailerCase {
  const char* name;
  // Order and repeats matter: with two `grpc-status` or two `grpc-message` fields, the first of
  // each is the one read.
  HeaderList trailers;
  // Either the status read...
  std::uint32_t code = 0;
  std::string message;
  // ...or the refusal's display and debug forms.
  std::string error = {};
  // Compared only when `error` is set; rows that expect a status leave both out.
  std::string error_debug = {};
};

// A code is decimal digits with an optional plus sign, within 32 bits: 4294967295 is read, while
// 4294967296 is refused and not wrapped to 0, which would look like success. A bad code is an
// error, but a bad message never is: it falls back to the undecoded text, or to an empty string
// when the raw bytes are not valid UTF-8 either.
std::vector<TrailerCase> trailer_cases() {
  const std::string e_acute = "\xC3\xA9";
  // A refused code takes one of two forms. A high byte or a newline counts as not valid UTF-8,
  // while a tab passes that check and is refused as not numeric, with its value quoted and
  // escaped.
  return {
      {"ok_without_message", {{"grpc-status", "0"}}, 0, ""},
      {"code_7_percent_encoded_message",
       {{"content-type", "application/grpc"},
        {"grpc-status", "7"},
        {"grpc-message", "permission%20denied%3A%20tier"}},
       7,
       "permission denied: tier"},
      {"plus_sign", {{"grpc-status", "+5"}}, 5, ""},
      {"leading_zeros", {{"grpc-status", "007"}}, 7, ""},
      {"largest_code", {{"grpc-status", "4294967295"}}, 4294967295u, ""},
      {"first_value_counts",
       {{"grpc-status", "3"}, {"grpc-message", "a"}, {"grpc-status", "4"}, {"grpc-message", "b"}},
       3,
       "a"},
      {"stray_percent_and_bad_hex_pass", {{"grpc-status", "2"}, {"grpc-message", "100% %zz %4"}},
       2, "100% %zz %4"},
      {"plus_stays_plus", {{"grpc-status", "2"}, {"grpc-message", "a+b"}}, 2, "a+b"},
      {"either_hex_case", {{"grpc-status", "2"}, {"grpc-message", "%3a%3A"}}, 2, "::"},
      {"encoded_utf8", {{"grpc-status", "2"}, {"grpc-message", "caf%C3%A9"}}, 2, "caf" + e_acute},
      {"raw_utf8_kept", {{"grpc-status", "2"}, {"grpc-message", "caf" + e_acute}}, 2,
       "caf" + e_acute},
      {"decodes_to_invalid_utf8_keeps_undecoded",
       {{"grpc-status", "13"}, {"grpc-message", "%FF"}},
       13,
       "%FF"},
      {"invalid_utf8_and_not_ascii_gives_empty",
       {{"grpc-status", "13"}, {"grpc-message", "bad \xFF byte"}},
       13,
       ""},
      {"a long message is cut to 4096 characters",
       {{"grpc-status", "3"}, {"grpc-message", std::string(60000, 'x')}}, 3,
       std::string(4096, 'x')},
      {"a long encoded message is cut to 4096 characters, not bytes",
       {{"grpc-status", "3"}, {"grpc-message", [] {
          // Six bytes on the wire for each two-byte character, 30,000 in all. Cutting before
          // decoding would leave at most 682 characters, so the expected 4096 also shows that the
          // cut comes after decoding.
          std::string m;
          for (int i = 0; i < 5000; ++i) m += "%C3%A9";
          return m;
        }()}},
       3, [&] {
         std::string m;
         // 4096 characters are 8192 bytes here; a limit counted in bytes would keep only 2048 of
         // them.
         for (int i = 0; i < 4096; ++i) m += e_acute;
         return m;
       }()},
      {"encoded_nul_is_valid_utf8", {{"grpc-status", "1"}, {"grpc-message", "a%00b"}}, 1,
       std::string("a\0b", 3)},
      {"missing",
       {{"grpc-message", "x"}, {"content-type", "application/grpc"}},
       0,
       "",
       "response trailers missing required `grpc-status`",
       "Missing"},
      {"empty_list", {}, 0, "", "response trailers missing required `grpc-status`", "Missing"},
      {"high_byte", {{"grpc-status", "5\x80"}}, 0, "", "`grpc-status` trailer is not valid UTF-8",
       "StatusNotUtf8"},
      {"control_character", {{"grpc-status", "5\n"}}, 0, "",
       "`grpc-status` trailer is not valid UTF-8", "StatusNotUtf8"},
      {"negative", {{"grpc-status", "-5"}}, 0, "",
       "`grpc-status` trailer is not a base-10 integer: \"-5\"",
       "StatusNotNumeric { value: \"-5\" }"},
      {"lone_plus", {{"grpc-status", "+"}}, 0, "",
       "`grpc-status` trailer is not a base-10 integer: \"+\"",
       "StatusNotNumeric { value: \"+\" }"},
      {"empty", {{"grpc-status", ""}}, 0, "",
       "`grpc-status` trailer is not a base-10 integer: \"\"", "StatusNotNumeric { value: \"\" }"},
      {"leading_blank", {{"grpc-status", " 5"}}, 0, "",
       "`grpc-status` trailer is not a base-10 integer: \" 5\"",
       "StatusNotNumeric { value: \" 5\" }"},
      {"too_large", {{"grpc-status", "4294967296"}}, 0, "",
       "`grpc-status` trailer is not a base-10 integer: \"4294967296\"",
       "StatusNotNumeric { value: \"4294967296\" }"},
      {"tab_and_quote_escaped", {{"grpc-status", "1\t\"\\"}}, 0, "",
       "`grpc-status` trailer is not a base-10 integer: \"1\\t\\\"\\\\\"",
       "StatusNotNumeric { value: \"1\\t\\\"\\\\\" }"},
  };
}

TEST(StatusFromTrailers, Cases) {
  for (const auto& c : trailer_cases()) {
    SCOPED_TRACE(c.name);
    const auto copy = c.trailers;
    auto got = Status::from_trailers(c.trailers);
    EXPECT_EQ(c.trailers, copy);  // borrowed, untouched
    if (c.error.empty()) {
      // ASSERT, because the lines below dereference the result. A row with the wrong kind of
      // outcome ends the whole test, while a wrong code or message lets the later rows run.
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->code, c.code);
      EXPECT_EQ(got->message, c.message);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
      EXPECT_EQ(got.error().debug_string(), c.error_debug);
    }
  }
}

// A message that quotes a secret the process keeps known (a session id, a password), as sent
// or escaped, is withheld; the rest of the status is read as usual.
TEST(StatusFromTrailers, AMessageQuotingAKnownSecretIsWithheld) {
  // Neither local is read again, but both stay in scope until the last check of the test.
  const auto id = auth::known_secrets::Known::secret("0f8fad5b-d9cb-469f-a165-70867728950e");
  // The ampersand, the blank and the two-byte letter each change under URL escaping, so the
  // escaped forms of this password differ from the plain one.
  const auto password = auth::known_secrets::Known::secret("p&ss w\xC3\xB6rd");
  // The id comes plain, then with its hyphens escaped, which one decoding undoes. The password is
  // escaped twice: one decoding of the third message gives p%26ss+w%C3%B6rd, still a form-encoded
  // value, so searching the once-decoded text for the plain password alone would miss it.
  for (const char* message : {"session 0f8fad5b-d9cb-469f-a165-70867728950e expired",
                              "session%3D0f8fad5b%2Dd9cb%2D469f%2Da165%2D70867728950e",
                              "pw=p%2526ss%2Bw%25C3%25B6rd"}) {
    SCOPED_TRACE(message);
    const HeaderList trailers{{"grpc-status", "3"}, {"grpc-message", message}};
    auto got = Status::from_trailers(trailers);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, 3u);
    // The whole message is replaced, not just the part that matches.
    EXPECT_EQ(got->message, auth::galdor::kWithheldBody);
  }
  // A form's "+" for a blank survives the client's %-decoding as a "+": the field as sent is
  // searched too. A secret split over two fields is seen joined; so is a non-numeric status.
  const std::vector<HeaderList> hostile = {
      {{"grpc-status", "3"}, {"grpc-message", "pw=p%26ss+w%C3%B6rd"}},
      {{"grpc-status", "3"}, {"grpc-message", "session 0f8fad5b-d9cb-"},
       {"grpc-message", "469f-a165-70867728950e"}},
  };
  for (const auto& trailers : hostile) {
    auto got = Status::from_trailers(trailers);
    ASSERT_TRUE(got.has_value());
    // Index 1 is the first `grpc-message` in both lists, so a failure prints the text that got
    // through.
    EXPECT_EQ(got->message, auth::galdor::kWithheldBody) << trailers[1].second;
  }
  // The id is not a number, and that refusal normally quotes the value it was given. The notice
  // takes the place of the value inside the quotes, so the id does not reach the error text.
  const HeaderList code{{"grpc-status", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  EXPECT_EQ(Status::from_trailers(code).error().to_string(),
            "`grpc-status` trailer is not a base-10 integer: \"<withheld: the reply may quote the "
            "request's credentials>\"");
}

TEST(StatusText, DisplayAndDebug) {
  // With an empty message the colon is left out as well.
  EXPECT_EQ((Status{0, {}}).to_string(), "grpc-status=0");
  EXPECT_EQ((Status{14, server_text("unavailable")}).to_string(), "grpc-status=14: unavailable");
  // The debug form escapes the quotes inside the message, so where the message ends stays clear.
  EXPECT_EQ((Status{5, server_text("say \"hi\"")}).debug_string(),
            "Status { code: 5, message: \"say \\\"hi\\\"\" }");
}

TEST(StatusToError, KindFromCodeAndMessageKept) {
  const Error not_found = to_error(Status{5, server_text("no data")});
  EXPECT_EQ(not_found.to_string(), "gRPC status NotFound: no data");
  EXPECT_EQ(to_error(Status{16, server_text("x")}).get_if<Error::Grpc>()->kind,
            error::GrpcStatusKind::Unauthenticated);
  // 16 is the highest code gRPC defines, so 17 is the first without a name. It and the largest
  // 32-bit value both map to Unknown, which means a code from the wire needs no range check before
  // to_error.
  EXPECT_EQ(to_error(Status{17, server_text("x")}).get_if<Error::Grpc>()->kind, error::GrpcStatusKind::Unknown);
  EXPECT_EQ(to_error(Status{4294967295u, server_text("x")}).get_if<Error::Grpc>()->kind,
            error::GrpcStatusKind::Unknown);
}

}  // namespace
}  // namespace quotarch::grpc::status
