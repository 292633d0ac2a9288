// The login reply read strictly, the tier rule, UUID forms, the e-mail redaction and the body.

#include "auth/galdor/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/galdor/login.h"
#include "auth/galdor/uuid.h"
#include "observability/testing.h"

namespace quotarch::auth::galdor {
namespace {

// Checks the pure parts of the login without a server: parsing the reply, turning subscription
// tiers into a request cap, judging UUID spellings, masking an e-mail for the logs and writing the
// request body. Each test feeds literal input to one of these and compares the exact result; the
// tier test also captures logs, because an unknown tier shows itself through a warning as well as
// through the cap.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The text in rest lands inside the object, right after the id, so it must start with a comma.
// Anything meant to follow the object is added to the result instead.
std::string with_id(const std::string& rest = "") {
  // Appended: GCC 12 takes `std::string(literal) + ...` here for an overflow.
  std::string out = R"({"sessionId":")";
  out += kId;
  out += "\"";
  out += rest;
  out += "}";
  return out;
}

TEST(AuthReply, ReadsValidBodies) {
  auto minimal = parse_auth_response(with_id());
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->session_id, kId);
  EXPECT_FALSE(minimal->session_created.has_value());
  EXPECT_FALSE(minimal->user.has_value());

  // The sessionId inside the unknown "extra" object is a number, yet it must count neither as a
  // duplicate nor as a wrong type, because unknown members are skipped with all they contain. The
  // real id comes last, which shows that order is free, and whitespace around the object is
  // allowed.
  auto full = parse_auth_response(
      " \n{\"extra\":{\"a\":[1,{\"b\":null}],\"sessionId\":1},\"user\":{\"email\":\"e@x\","
      "\"stockSubscription\":0,\"optionsSubscription\":2,\"indicesSubscription\":null,"
      "\"interestRateSubscription\":1,\"more\":[[]]},\"sessionCreated\":\"2024-01-01\","
      "\"list\":[1,2],\"sessionId\":\"" +
      std::string(kId) + "\"}\t");
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_TRUE(full->user.has_value());
  EXPECT_EQ(full->user->email, "e@x");
  // A tier of 0 is kept as a value, while the null one below reads as absent.
  EXPECT_EQ(full->user->stock_subscription, 0);
  EXPECT_EQ(full->user->options_subscription, 2);
  EXPECT_FALSE(full->user->indices_subscription.has_value());
  EXPECT_EQ(full->user->interest_rate_subscription, 1);
  EXPECT_EQ(full->session_created, "2024-01-01");
  // The highest of the tiers 0, 2 and 1 decides, and tier 2 allows 4.
  EXPECT_EQ(full->user->max_concurrent_requests(), 4u);

  auto null_user = parse_auth_response(with_id(R"(,"user":null,"sessionCreated":null)"));
  ASSERT_TRUE(null_user.has_value());
  EXPECT_FALSE(null_user->user.has_value());
}

TEST(AuthReply, RejectsEverythingElse) {
  // The two large numbers lie outside the 32-bit range: 4294967296 is 2^32 and would turn into 0
  // if it were truncated, and -2147483649 is one below the minimum. 2.0 is refused although its
  // value is whole. Repeated keys are refused at both levels, so no reading has to choose between
  // two values.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"user":{}})",
      R"({"sessionId":null})",
      R"({"sessionId":5})",
      with_id(R"(,"sessionId":")" + std::string(kId) + "\""),  // duplicate, both valid
      with_id(R"(,"user":{"email":"a","email":"b"})"),
      with_id(R"(,"user":{"stockSubscription":"3"})"),
      with_id(R"(,"user":{"stockSubscription":2.0})"),
      with_id(R"(,"user":{"stockSubscription":4294967296})"),
      with_id(R"(,"user":{"stockSubscription":-2147483649})"),
      with_id(R"(,"user":{"stockSubscription":true})"),
      with_id(R"(,"user":[])"),
      with_id(R"(,"user":5)"),
      with_id(R"(,"sessionCreated":5)"),
      with_id() + "{}",
      with_id() + " x",
      "\xEF\xBB\xBF" + with_id(),  // a byte-order mark is not whitespace
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_auth_response(body).has_value());
  }
}

TEST(AuthUser, HighestTierSetsTheCapAndAnUnknownOneWarns) {
  struct Case {
    AuthUser user;
    std::size_t cap;
    std::optional<std::int64_t> warned_tier;
  };
  // The maximum is taken first and mapped afterwards. With -1 and 2 the maximum is 2, so the cap
  // is 4 and the unknown -1 goes unnoticed; alone, -1 is the maximum, giving 1 and a warning. With
  // 7 and 3 the unknown 7 wins and the cap drops to 1 instead of the 8 of tier 3. No tier at all
  // gives 1 silently.
  const Case cases[] = {
      {{}, 1, std::nullopt},
      {{std::nullopt, 0, 2, std::nullopt, 1}, 4, std::nullopt},
      {{std::nullopt, 3, 3, 3, 3}, 8, std::nullopt},
      {{std::nullopt, -1, 2, std::nullopt, std::nullopt}, 4, std::nullopt},
      {{std::nullopt, -1, std::nullopt, std::nullopt, std::nullopt}, 1, -1},
      {{std::nullopt, 7, 3, std::nullopt, std::nullopt}, 1, 7},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a warning can't carry over into the next one.
    observability::testing::LogCapture logs;
    EXPECT_EQ(c.user.max_concurrent_requests(), c.cap);
    const auto events = logs.sink().events_of("quotarch::auth::galdor");
    if (!c.warned_tier) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, observability::log::Level::Warn);
    ASSERT_NE(events[0].field("tier_wire"), nullptr);
    EXPECT_EQ(events[0].field("tier_wire")->value, std::to_string(*c.warned_tier));
  }
}

TEST(SessionUuid, AcceptsTheFourFormsAndDescribesFaults) {
  for (const std::string ok :
       {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(uuid_fault(ok), std::nullopt) << ok;
  }
  // Text without hyphens is judged as the simple form, by its length.
  EXPECT_EQ(uuid_fault("abc"), "invalid length: expected length 32 for simple format, found 3");
  // The last two groups are run together here. The number of groups is reported before their
  // lengths are looked at.
  EXPECT_EQ(uuid_fault("0f8fad5b-d9cb-469f-a16570867728950e"),
            "invalid group count: expected 5, found 4");
  // Braces and the URN prefix wrap the hyphenated form only.
  for (const std::string wrapped :
       {"{0f8fad5bd9cb469fa16570867728950e}", "urn:uuid:0f8fad5bd9cb469fa16570867728950e"}) {
    EXPECT_EQ(uuid_fault(wrapped), "invalid group count: expected 5, found 1") << wrapped;
  }
  EXPECT_TRUE(uuid_fault("0f8fad5b-d9cb-469f-a165-70867728950g").has_value());
  // The total length and the five groups are right; one digit has moved across the first hyphen,
  // making the groups 9 and 3 long instead of 8 and 4.
  EXPECT_TRUE(uuid_fault("0f8fad5bd-9cb-469f-a165-70867728950e").has_value());
  EXPECT_TRUE(is_canonical_uuid(kId));
  // Canonical means lower case with hyphens, which is narrower than what uuid_fault accepts.
  EXPECT_FALSE(is_canonical_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST(RedactedEmailPrefix, KeepsThreeScalarsAndTheDomain) {
  // The first @ splits the address, so "user@a@b" has the domain "a@b". An empty side or no @
  // hides everything. In the last row each letter takes two bytes, and three letters, six bytes,
  // are kept; cutting after three bytes would split a character.
  const std::pair<std::string, std::string> cases[] = {
      {"abcdefgh@example.com", "abc...@example.com"},
      {"ab@example.com", "ab...@example.com"},
      {"nodomain", "<redacted>"},
      {"@example.com", "<redacted>"},
      {"user@", "<redacted>"},
      {"user@a@b", "use...@a@b"},
      {"\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB@x.fr", "\xC3\xA9\xC3\xA8\xC3\xAA...@x.fr"},
  };
  for (const auto& [email, shown] : cases) EXPECT_EQ(redacted_email_prefix(email), shown);
}

TEST(AuthRequest, WritesCompactEscapedJson) {
  creds::WipedString out;
  AuthRequest{"a\"b\\c@x", "p\x01\n\t\xC3\xA9/"}.write_json(out);
  EXPECT_EQ(out.view(), "{\"email\":\"a\\\"b\\\\c@x\",\"password\":\"p\\u0001\\n\\t\xC3\xA9/\"}");
}

}  // namespace
}  // namespace quotarch::auth::galdor
