/*
 * Pins the byte layouts and error texts of the streaming protocol: contracts, request payloads,
 * subscription codes and request ids. Expected bytes are written out by hand, so an encoder and a
 * decoder that drift together still fail. A contract is built from text or parsed from bytes, and
 * its encoding is the tail of a subscribe payload and of a CONTRACT message. Error cases compare
 * whole messages or their start, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

#include "error/error.h"
#include "strevo/protocol/contract.h"
#include "strevo/protocol/subscription.h"
#include "strevo/protocol/wire.h"

namespace quotarch::strevo::protocol {
namespace {

using vexa::types::enums::SecType;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(StrevoContract, GoldenEncodingsAndTexts) {
  auto spy = Contract::option("SPY", "2024-01-19", "470.5", "C");
  ASSERT_TRUE(spy) << spy.error().to_string();
  // The date becomes the integer YYYYMMDD with its dashes dropped, and the strike is held in
  // thousandths, so 470.5 is 470500.
  EXPECT_EQ(spy->expiration, 20240119);
  EXPECT_EQ(spy->strike, 470500);
  EXPECT_EQ(spy->is_call, true);
  EXPECT_EQ(to_string(*spy), "SPY OPTION 20240119 C 470500");
  EXPECT_EQ(debug_string(*spy),
            "Contract { symbol: \"SPY\", sec_type: Option, expiration: Some(20240119), is_call: "
            "Some(true), strike: Some(470500) }");
  // In order: total size 15 counting itself, symbol length 3, the symbol, type 1 for an option,
  // expiration 0x0134D6F7 = 20240119, side 1 for a call, strike 0x00072DE4 = 470500. Both integers
  // are big-endian. A stock stops after its type byte, so AAPL below takes 1 + 1 + 4 + 1 = 7
  // bytes.
  const Bytes spy_bytes{0x0F, 0x03, 'S',  'P',  'Y',  0x01, 0x01, 0x34,
                        0xD6, 0xF7, 0x01, 0x00, 0x07, 0x2D, 0xE4};
  EXPECT_EQ(spy->encode_unchecked(), spy_bytes);

  Contract aapl{"AAPL", SecType::Stock, {}, {}, {}};
  EXPECT_EQ(aapl.encode_unchecked(), (Bytes{0x07, 0x04, 'A', 'A', 'P', 'L', 0x00}));
  EXPECT_EQ(to_string(aapl), "AAPL STOCK");
  EXPECT_EQ(to_string(Contract{"SPX", SecType::Index, {}, {}, {}}), "SPX INDEX");
  EXPECT_EQ(to_string(Contract{"X", SecType::Unknown, {}, {}, {}}), "X UNKNOWN");

  for (const Contract& c : {*spy, aapl}) {
    auto back = Contract::from_bytes(c.encode_unchecked());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c);
    // Parsing also returns the total size byte, which tells the caller how long the contract
    // claims to be.
    EXPECT_EQ(back->second, c.encode_unchecked()[0]);
  }
}

TEST(StrevoContract, OptionArguments) {
  struct Case {
    const char* expiration;
    const char* strike;
    const char* right;
    std::optional<std::int32_t> strike_value;  // nullopt: fails
    const char* error;
  };
  // Strikes are scaled by 1000 and rounded: 0.0005 gives 0.5 and then 1, and a negative strike is
  // accepted. 3000000 scales to 3000000000, above the i32 maximum of 2147483647, while NaN parses
  // as a float and fails only at the range check. 1900 is divisible by 100 but not by 400, so it
  // has no 29 February.
  const Case cases[] = {
      {"20240119", "0.0005", "put", 1, nullptr},
      {"20240119", "-1.5", "P", -1500, nullptr},
      {"2024-02-29", "100", "c", 100000, nullptr},
      {"20240119", "NaN", "C", {},
       "contract.strike: strike NaN out of i32 range after *1000 scaling"},
      {"20240119", "3000000", "C", {},
       "contract.strike: strike 3000000 out of i32 range after *1000 scaling"},
      {"20240119", "abc", "C", {}, "contract.strike: invalid strike price \"abc\": invalid float literal"},
      {"20240230", "1", "C", {},
       "contract.expiration: invalid expiration date \"20240230\": not a valid Gregorian date "
       "(YYYYMMDD with year 1900-2100, valid month, day-of-month including 4/100/400 leap rule)"},
      {"19000229", "1", "C", {},
       "contract.expiration: invalid expiration date \"19000229\": not a valid Gregorian date "
       "(YYYYMMDD with year 1900-2100, valid month, day-of-month including 4/100/400 leap rule)"},
      {"2024/01/19", "1", "C", {},
       "contract.expiration: invalid expiration date \"2024/01/19\": invalid digit found in string"},
      {"", "1", "C", {},
       "contract.expiration: invalid expiration date \"\": cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto got = Contract::option("SPY", c.expiration, c.strike, c.right);
    if (c.strike_value) {
      ASSERT_TRUE(got) << c.expiration << " " << c.strike << ": " << got.error().to_string();
      EXPECT_EQ(got->strike, *c.strike_value) << c.strike;
      // The first letter is enough to derive the expected side, as the rows that succeed use only
      // forms of call and put.
      EXPECT_EQ(got->is_call, c.right[0] == 'c' || c.right[0] == 'C');
    } else {
      ASSERT_FALSE(got) << c.expiration << " " << c.strike;
      const auto* config = got.error().get_if<Error::Config>();
      ASSERT_NE(config, nullptr);
      EXPECT_EQ(config->message, c.error);
    }
  }
  // The side check comes after the date and before the strike.
  auto both = Contract::option("SPY", "20240119", "x", "both");
  ASSERT_FALSE(both);
  // The strike "x" is invalid too, so an error about the side shows which check ran first.
  EXPECT_NE(both.error().to_string().find("resolves to 'both'"), std::string::npos);
}

TEST(StrevoContract, FromBytesErrors) {
  using K = ContractParseError::Kind;
  struct Case {
    Bytes bytes;
    ContractParseError error;
    const char* text;
  };
  // The claimed size is compared with the bytes present before it is judged itself: {2} is too
  // short, while {2, 1, 'A', 0} has enough bytes and fails as an invalid size. {4, 2, 'A', 'B', 0}
  // claims 4 where a two-letter symbol needs 5. An option with a one-letter symbol needs 13 bytes,
  // whatever its size byte says.
  const Case cases[] = {
      {{}, {K::TooShort}, "contract data too short"},
      {{5, 1, 'A', 0}, {K::TooShort}, "contract data too short"},
      {{2}, {K::TooShort}, "contract data too short"},
      {{1}, {K::InvalidTotalSize, 1}, "invalid contract total_size: 1"},
      {{0}, {K::InvalidTotalSize, 0}, "invalid contract total_size: 0"},
      {{2, 1, 'A', 0}, {K::InvalidTotalSize, 2}, "invalid contract total_size: 2"},
      {{4, 2, 'A', 'B', 0}, {K::InvalidTotalSize, 4}, "invalid contract total_size: 4"},
      {{4, 1, 0xFF, 0}, {K::InvalidUtf8}, "contract root is not valid UTF-8"},
      {{4, 1, 'A', 4}, {K::UnknownSecType, 4}, "unknown sec_type code: 4"},
      {{4, 1, 'A', 1, 0, 0}, {K::TooShort}, "contract data too short"},
  };
  for (const auto& c : cases) {
    auto got = Contract::from_bytes(c.bytes);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
    EXPECT_EQ(got.error().to_string(), c.text);
  }
  // An option is read at its fixed offsets even when total_size claims fewer bytes; a non-zero
  // side byte is a call; trailing bytes are ignored.
  auto short_total = Contract::from_bytes(Bytes{4, 1, 'A', 1, 0x01, 0x34, 0xD6, 0xF7, 7, 0, 0, 0, 5, 0xEE});
  ASSERT_TRUE(short_total);
  // The claimed 4 is returned as it stands, although 13 bytes were read.
  EXPECT_EQ(short_total->second, 4);
  EXPECT_EQ(short_total->first.expiration, 20240119);
  EXPECT_EQ(short_total->first.is_call, true);
  EXPECT_EQ(short_total->first.strike, 5);
}

TEST(StrevoWire, Payloads) {
  Contract sym16{std::string(16, 'Q'), SecType::Stock, {}, {}, {}};
  auto ok = wire::build_subscribe_payload(7, sym16);
  ASSERT_TRUE(ok);
  // Four bytes of request id, then the contract: 1 + 1 + 16 + 1 = 19. Sixteen characters is the
  // longest symbol accepted; 17 fails below.
  EXPECT_EQ(ok->size(), 4u + 19u);
  EXPECT_EQ((Bytes(ok->begin(), ok->begin() + 5)), (Bytes{0, 0, 0, 7, 19}));

  Contract sym17{std::string(17, 'Q'), SecType::Stock, {}, {}, {}};
  auto long_sym = wire::build_subscribe_payload(7, sym17);
  ASSERT_FALSE(long_sym);
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(long_sym.error().get_if<Error::Config>()->message.view().rfind(
                "contract.symbol: contract symbol too long: 17", 0),
            0u);
  auto empty = wire::build_subscribe_payload(7, Contract{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().get_if<Error::Config>()->message,
            "missing required field: contract.symbol");

  auto negative = wire::build_subscribe_payload(-2, Contract{"A", SecType::Index, {}, {}, {}});
  ASSERT_TRUE(negative);
  // The id is written as big-endian two's complement, so -2 becomes FF FF FF FE and is not
  // refused.
  EXPECT_EQ(*negative, (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 4, 1, 'A', 2}));

  EXPECT_EQ(wire::build_full_stream_payload(1, SecType::Option), (Bytes{0, 0, 0, 1, 1}));
  EXPECT_EQ(wire::build_stop_payload(), Bytes{0});
  EXPECT_EQ(wire::build_ping_payload(), Bytes{0});

  const Bytes user(130, 'u');
  auto creds = wire::build_credentials_payload(user, bytes_of("pw"));
  // Three bytes come before the user name, the last being its length, 0x82 = 130; with the two
  // password bytes that makes 135. The password has no length of its own and runs to the end. A
  // length above 127 would show a sign error.
  ASSERT_EQ(creds.size(), 135u);
  EXPECT_EQ((Bytes(creds.begin(), creds.begin() + 3)), (Bytes{0x00, 0x00, 0x82}));
  EXPECT_EQ((Bytes(creds.end() - 2, creds.end())), bytes_of("pw"));
}

TEST(StrevoWire, SubscriptionCodes) {
  Contract c{"A", SecType::Stock, {}, {}, {}};
  EXPECT_EQ(c.quote().subscribe_code(), 21);
  EXPECT_EQ(c.trade().subscribe_code(), 22);
  EXPECT_EQ(c.open_interest().remove_code(), 53);
  EXPECT_EQ(c.trade().per_contract()->contract, c);
  const auto full_trades = Subscription::full(SecType::Stock, FullStreamKind::Trades);
  // A full stream uses the same code as a single contract's subscription; the payloads are what
  // differ.
  EXPECT_EQ(full_trades.subscribe_code(), 22);
  EXPECT_EQ(Subscription::full(SecType::Option, FullStreamKind::OpenInterest).remove_code(), 53);
}

TEST(StrevoWire, ParseContractMessage) {
  // The id 256 as four big-endian bytes; the encoded contract follows directly.
  Bytes payload{0, 0, 1, 0};
  auto enc = Contract{"MSFT", SecType::Stock, {}, {}, {}}.encode_unchecked();
  payload.insert(payload.end(), enc.begin(), enc.end());
  auto ok = wire::parse_contract_message(payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 256);
  EXPECT_EQ(ok->second.symbol, "MSFT");

  // An id with no contract after it is refused before contract parsing starts, so the message
  // gives the payload length and not a contract error.
  auto too_short = wire::parse_contract_message(Bytes{0, 0, 0, 1});
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().to_string(),
            "STREVO error (ProtocolError): CONTRACT payload too short: 4 bytes");
  auto bad = wire::parse_contract_message(Bytes{0, 0, 0, 1, 4, 1, 'A', 9});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "STREVO error (ProtocolError): failed to parse contract: unknown sec_type code: 9");
}

TEST(StrevoWire, RequestIdsWrapWithinPositiveRange) {
  std::atomic<std::uint64_t> counter{0};
  EXPECT_EQ(wire::next_request_id(counter), 0);
  EXPECT_EQ(wire::next_request_id(counter), 1);
  // The counter keeps counting in 64 bits and only the low 31 bits are handed out, so after
  // 0x7fffffff the counter holds 0x80000000 and the id is 0. Ids therefore stay non-negative but
  // repeat after 2^31 requests.
  counter = 0x7fffffffu;
  EXPECT_EQ(wire::next_request_id(counter), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(wire::next_request_id(counter), 0);
  // At the 64-bit maximum the low 31 bits are all set, and the unsigned increment wraps the
  // counter to 0.
  counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(wire::next_request_id(counter), 0x7fffffff);
  EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
}  // namespace quotarch::strevo::protocol
