/*
 * Checks two supports of table decoding: finding a column index by header name, and turning decode
 * errors into text. The lookup cases run through both overloads of find_header, and a log capture
 * shows that a failed lookup leaves one trace event. The error cases pin the wording of the
 * messages, the withholding of server text that repeats a known secret, and the conversion into
 * the library's general Error. Parsers build on both parts, since a failed required lookup ends in
 * one of these errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/known_secrets.h"
#include "hadrim/decode/error.h"
#include "hadrim/decode/headers.h"
#include "observability/testing.h"

namespace quotarch::hadrim::decode {
namespace {

using observability::testing::LogCapture;

// The headers stand in table order, and expected is an index into them, with nullopt for a column
// that is not found.
struct LookupCase {
  std::vector<std::string> headers;
  const char* name;
  std::optional<std::size_t> expected;
};

// An exact match wins over an alias at any position, as with "implied_volatility" at index 2
// behind "implied_vol". Among aliases the order of the alias rows decides, not the order of the
// headers: for "date", "created" beats "trade_timestamp". Of two equal headers the first is taken,
// and case matters.
TEST(FindHeader, ExactNameFirstThenAliasRowsInOrder) {
  const std::vector<LookupCase> cases = {
      // "timestamp" (row 1) beats "created" (row 2) wherever either stands.
      {{"created", "timestamp"}, "ms_of_day", 1},
      {{"timestamp", "created"}, "ms_of_day", 0},
      {{"created", "timestamp"}, "date", 1},
      {{"created", "trade_timestamp"}, "date", 0},
      {{"ms_of_day", "timestamp"}, "ms_of_day", 0},
      {{"ms_of_day", "timestamp"}, "date", 1},
      {{"x", "last_trade", "timestamp2"}, "ms_of_day2", 2},
      {{"symbol"}, "root", 0},
      {{"root"}, "symbol", std::nullopt},  // aliases map onto the canonical name only
      {{"timestamp"}, "created", std::nullopt},
      {{"MS_OF_DAY"}, "ms_of_day", std::nullopt},
      {{"strike", "strike"}, "strike", 0},
      {{"a", "implied_vol", "implied_volatility"}, "implied_volatility", 2},
      {{}, "ms_of_day", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headers::find_header(std::span<const std::string>(c.headers), c.name), c.expected);
    // The views borrow from c.headers, which outlives them, and let the second overload face the
    // same expectations.
    std::vector<std::string_view> views(c.headers.begin(), c.headers.end());
    EXPECT_EQ(headers::find_header(std::span<const std::string_view>(views), c.name), c.expected);
  }
}

// A lookup satisfied by an alias is silent: "ms_of_day" finds "timestamp", so the single event
// must come from "created".
TEST(FindHeader, AbsentColumnEmitsOneTraceEvent) {
  LogCapture capture;
  const std::vector<std::string> headers{"timestamp", "price"};
  EXPECT_TRUE(headers::find_header(headers, "ms_of_day").has_value());
  EXPECT_FALSE(headers::find_header(headers, "created").has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, observability::log::Level::Trace);
  EXPECT_EQ(events[0].target, "quotarch::hadrim::decode::headers");
  EXPECT_EQ(events[0].message,
            "column header not present in DataTable (optional or subset response)");
  // field() gives a pointer, so the test stops here if the field is absent rather than
  // dereferencing null on the next line.
  ASSERT_NE(events[0].field("header"), nullptr);
  EXPECT_EQ(events[0].field("header")->value, "created");
}

TEST(DecodeError, DisplayTexts) {
  using namespace error;
  // Cell text is escaped when shown: the date input holds one backslash and the message shows two.
  // Header lists are inserted as they were given, already joined with commas.
  const std::vector<std::pair<DecodeError, std::string>> cases = {
      {TypeMismatch{2, "Price|Number", "Text"}, "column 2: expected Price|Number, got Text"},
      {MissingCell{5}, "column 5: missing cell"},
      {MissingColumn{"price", 2, "ms_of_day,date"},
       "required column `price` missing from 2-row DataTable; available headers: ms_of_day,date"},
      {HeaderDrift{3, "a,b", "a,c"},
       "chunk 3 headers drifted from first-chunk schema; first: [a,b]; chunk: [a,c]"},
      {InvalidDate{"2024\\x"}, "invalid date text \"2024\\\\x\" (expected YYYY-MM-DD or YYYYMMDD)"},
      {InvalidTime{"9:60"}, "invalid time text \"9:60\" (expected HH:MM:SS)"},
      {UnknownEnumVariant{"right", "c"}, "unknown enum variant \"c\" on field `right`"},
      {InvalidPriceType{-1}, "invalid price_type -1 (expected 0..=19)"},
      {I32Overflow{3000000000}, "integer overflow: int64 3000000000 does not fit i32"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

// Headers and cells are the server's text: one that quotes a known secret is withheld.
TEST(DecodeError, ServerTextsAreScreened) {
  using namespace error;
  const auto id = auth::known_secrets::Known::secret("0f8fad5b-d9cb-469f-a165-70867728950e");
  // This must stay identical to the value registered above, because the cases depend on the error
  // texts containing it.
  const std::string echo = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string withheld(auth::galdor::kWithheldBody);
  // Withholding works on one server text at a time. The whole header list or cell text is
  // replaced, including its harmless part "ms_of_day,", while the fixed wording around it stays.
  // In the drift case the first list, [a,b], remains readable because it does not hold the secret.
  const std::vector<std::pair<DecodeError, std::string>> cases = {
      {MissingColumn{"price", 2, "ms_of_day," + echo},
       "required column `price` missing from 2-row DataTable; available headers: " + withheld},
      {HeaderDrift{3, "a,b", "a," + echo},
       "chunk 3 headers drifted from first-chunk schema; first: [a,b]; chunk: [" + withheld + "]"},
      {InvalidDate{echo}, "invalid date text \"" + withheld + "\" (expected YYYY-MM-DD or YYYYMMDD)"},
      {UnknownEnumVariant{"right", echo}, "unknown enum variant \"" + withheld + "\" on field `right`"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

// The same rendered text is stored twice, as the message and inside the codec kind, which is why
// it appears twice in the final string. The two pointers refer into e, so e must outlive them.
TEST(DecodeError, BecomesDecodeCodecCoreError) {
  const Error e = Error::from(error::DecodeError(error::MissingCell{4}));
  const auto* decode = e.get_if<Error::Decode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->message, "column 4: missing cell");
  const auto* codec = std::get_if<quotarch::error::DecodeErrorKind::Codec>(&decode->kind.value);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->text, "column 4: missing cell");
  EXPECT_EQ(e.to_string(), "decode failed (codec: column 4: missing cell): column 4: missing cell");
}

}  // namespace
}  // namespace quotarch::hadrim::decode
