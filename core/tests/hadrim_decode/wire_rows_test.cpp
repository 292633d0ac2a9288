// Reading a payload in place gives what the table path gives: the same records, bit for bit,
// whenever it takes a payload, and it leaves to the table path (which then answers or fails as
// it always did) every payload it does not read exactly as the DataTable decoder does. Then the
// same through a whole answer, chunk by chunk, inline and on the decoder pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "grpc/decoder_pool.h"
#include "grpc/decoder_support.h"
#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/decode/cell/frame.h"
#include "hadrim/decode/cell/wire.h"
#include "hadrim/decode/dual_type_columns.h"
#include "hadrim/decode/transport.h"
#include "hadrim/stream.h"
#include "hadrim_client/chunks.h"
#include "observability/testing.h"
#include "proto/wire_builder.h"
#include "runtime/task.h"

namespace quotarch::hadrim::decode::cell {
namespace {

namespace tick = vexa::types::tick;
using proto::testing::Wire;
using Bytes = std::vector<std::uint8_t>;

Wire number(std::int64_t v) { return Wire().uint(2, static_cast<std::uint64_t>(v)); }
Wire price(std::int64_t value, std::uint64_t type) {
  return Wire().msg(3, Wire().uint(1, static_cast<std::uint64_t>(value)).uint(2, type));
}
Wire text(std::string_view s) { return Wire().bytes(1, s); }
Wire stamp(std::int64_t ms) { return Wire().msg(4, Wire().uint(1, static_cast<std::uint64_t>(ms)).uint(2, 3)); }
Wire null_cell() { return Wire().uint(5, 0); }

Bytes table_of(const std::vector<std::string>& headers, const std::vector<std::vector<Wire>>& rows) {
  Wire t;
  for (const auto& h : headers) t.bytes(1, h);
  for (const auto& r : rows) {
    Wire row;
    for (const auto& c : r) row.msg(1, c);
    t.msg(2, row);
  }
  return t.vec();
}

template <class Record>
bool same_records(std::span<const Record> a, std::span<const Record> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if constexpr (std::is_trivially_copyable_v<Record>) {
      // Field by field, bit for bit (padding is not compared).
      const bool same = std::apply(
          [&](const auto&... f) {
            return (... && (std::memcmp(&(a[i].*(f.member)), &(b[i].*(f.member)),
                                        sizeof(a[i].*(f.member))) == 0));
          },
          frame::FieldsOf<Record>::value);
      if (!same) return false;
    } else {
      if (a[i].symbol != b[i].symbol || a[i].expiration != b[i].expiration ||
          std::memcmp(&a[i].strike, &b[i].strike, sizeof(double)) != 0 || a[i].right != b[i].right)
        return false;
    }
  }
  return true;
}

// What the in-place reading makes of a payload, beside the table path's answer: "taken" (and
// the records equal the table path's), "left" (and what the table path, which answers instead,
// makes of it), or what went wrong. The reading appends behind a record already there, which it must leave alone.
template <class Record, class Parse>
std::string compare(const Bytes& payload, Parse parse) {
  using decode_generated::parse_wire_rows;
  using dual_type_columns::parse_wire_rows;
  wire::TableShape shape;
  std::vector<WireCell> cells;
  Records<Record> records;
  const Record before{};
  records.push_back(before);
  // Read from a block of exactly the payload's size, so that a read past its end is an
  // AddressSanitizer finding.
  const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[payload.size()]);
  std::copy(payload.begin(), payload.end(), exact.get());
  const std::span<const std::uint8_t> in(exact.get(), payload.size());
  bool taken = wire::scan_table(in, shape);
  if (taken) taken = parse_wire_rows(in, shape.headers, shape.rows, cells, records);
  if (records.size() == 0 || !same_records<Record>({&before, 1}, {records.data(), 1}))
    return "the record before was touched";
  auto table = transport::decode_table_payload(payload);
  if (!taken) {
    if (records.size() != 1) return "left, with records behind";
    return table && parse(*table) ? "left, the table reads it" : "left, the table fails";
  }
  if (!table) return "taken, but the table decode fails: " + table.error().to_string();
  auto want = parse(*table);
  if (!want) return "taken, but the table parse fails";
  return same_records<Record>(*want, {records.data() + 1, records.size() - 1})
             ? "taken"
             : "taken, with other records";
}

// Every field of the record a column of its own name (and a "created" column, the rate table's
// date), each cell of a kind the field's reader accepts, varied from row to row.
template <class Record>
Bytes clean_table(std::size_t rows, std::uint64_t seed) {
  std::vector<std::string> headers;
  std::apply([&](const auto&... f) { (headers.emplace_back(f.name), ...); },
             frame::FieldsOf<Record>::value);
  headers.emplace_back("created");
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::vector<std::vector<Wire>> body;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<Wire> row;
    auto cell_for = [&](const auto& f) {
      using T = std::remove_cvref_t<decltype(std::declval<Record>().*(f.member))>;
      const std::string_view name = f.name;
      const std::uint64_t d = draw();
      if (d % 11 == 0) return null_cell();
      if (name == "right") return text(d % 2 ? "C" : "P");
      if (name == "date" || name == "expiration") return number(20240102 + static_cast<std::int64_t>(d % 20));
      if (name == "ms_of_day" && d % 3 == 0) return stamp(1'704'205'800'000 + static_cast<std::int64_t>(d % 1000));
      if constexpr (std::is_same_v<T, double>) {
        // Price types 0 to 19, negative values (ten-byte varints) among them.
        return price(static_cast<std::int64_t>(d % 4000000) - 2000000, d % 20);
      } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return d % 2 ? number(static_cast<std::int64_t>(d) << 20) : price(static_cast<std::int64_t>(d % 100000), 8 + d % 4);
      } else {
        return number(static_cast<std::int64_t>(d % 100000));
      }
    };
    std::apply([&](const auto&... f) { (row.push_back(cell_for(f)), ...); },
               frame::FieldsOf<Record>::value);
    row.push_back(number(20240102));
    body.push_back(std::move(row));
  }
  return table_of(headers, body);
}

// The loop-free read of a varint whose length is known agrees with the byte-by-byte read on
// every string: it accepts exactly those of which varint() reads one varint of that length, with
// the same value. Bytes are drawn mostly with the continuation bit, so that every length and
// every place of the first byte without it comes up.
TEST(WireRows, AVarintOfKnownLengthReadsAsTheByteByByteRead) {
  std::uint64_t state = 12345;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint8_t>(state >> 56);
  };
  std::size_t accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = draw() | (draw() % 4 != 0 ? 0x80 : 0x00);
    const std::size_t k = 1 + static_cast<std::size_t>(round % 8);
    std::uint64_t fast = 0;
    const bool fast_ok = wire::detail::varint_of(wire::detail::load8(bytes), k, fast);
    const std::uint8_t* p = bytes;
    std::uint64_t slow = 0;
    const bool slow_ok = wire::detail::varint(p, bytes + 16, slow) && p == bytes + k;
    ASSERT_EQ(fast_ok, slow_ok) << "round " << round << " length " << k;
    if (fast_ok) {
      ASSERT_EQ(fast, slow) << "round " << round << " length " << k;
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 1000u);
}

TEST(WireRows, CleanTablesOfEveryRecordAreTakenWithTheTablePathsRecords) {
#define QUOTARCH_CHECK_RECORD(parser, Record)                                                \
  for (std::size_t rows : {0u, 1u, 300u}) {                                                  \
    SCOPED_TRACE(std::string(#Record) + " rows " + std::to_string(rows));                    \
    EXPECT_EQ(compare<tick::Record>(clean_table<tick::Record>(rows, rows),                   \
                                    &decode_generated::parser),                              \
              "taken");                                                                      \
  }
  QUOTARCH_HADRIM_TICK_PARSERS(QUOTARCH_CHECK_RECORD)
#undef QUOTARCH_CHECK_RECORD
}

TEST(WireRows, CalendarAndContractTables) {
  const Bytes calendar = table_of({"date", "type", "open", "close"},
                                  {{number(20240102), text("open"), text("09:30:00"), number(57600000)},
                                   {text("2024-1-6"), text("weekend"), null_cell(), null_cell()}});
  EXPECT_EQ(compare<tick::CalendarDay>(calendar, &dual_type_columns::parse_calendar_days_v3), "taken");
  const Bytes contracts = table_of({"symbol", "expiration", "strike", "right"},
                                   {{text("SPY"), number(20250117), price(500000, 10), text("CALL")},
                                    {text("QQQ\xC3\xA9"), text("2025-01-17"), number(400), number('P')}});
  EXPECT_EQ(compare<tick::OptionContract>(contracts, &dual_type_columns::parse_option_contracts_v3),
            "taken");
  // A text the calendar does not know: left, and the table path names it.
  EXPECT_EQ(compare<tick::CalendarDay>(table_of({"type"}, {{text("lunch")}}),
                                       &dual_type_columns::parse_calendar_days_v3),
            "left, the table fails");
}

// `payload` with the header of a column no record reads behind it.
Bytes with_header_behind(Bytes payload) {
  const Bytes header = Wire().bytes(1, "a column no field reads").vec();
  payload.insert(payload.end(), header.begin(), header.end());
  return payload;
}

// Odd payloads of the trade table (ms_of_day and price required): each is either read exactly
// as the decoder reads it or left to it. Every case runs twice: with the columns in the record's
// field order (the rows are read cell by cell into the record) and with "price" before "size"
// (the rows are read through a cell list).
TEST(WireRows, OddPayloadsAreReadAsTheDecoderReadsThemOrLeftToIt) {
  struct Case {
    std::string name;
    Bytes payload;
    const char* want;
    bool padded = true;  // also run with a header behind the rows (see below)
  };
  const char* const fails = "left, the table fails";
  const char* const reads = "left, the table reads it";
  for (const bool field_order : {true, false}) {
    SCOPED_TRACE(field_order ? "columns in field order" : "columns out of field order");
    // The four columns, and a row of them, given in the order (ms_of_day, price, size, date).
    const std::vector<std::string> h = field_order
                                           ? std::vector<std::string>{"ms_of_day", "size", "price", "date"}
                                           : std::vector<std::string>{"ms_of_day", "price", "size", "date"};
    auto cells = [&](Wire ms, Wire price_cell, Wire size, Wire date) {
      return field_order ? std::vector<Wire>{std::move(ms), std::move(size), std::move(price_cell), std::move(date)}
                         : std::vector<Wire>{std::move(ms), std::move(price_cell), std::move(size), std::move(date)};
    };
    auto row = [&](Wire price_cell) { return cells(number(34200000), std::move(price_cell), number(100), number(20240102)); };
    auto with = [](std::vector<Wire> r, std::size_t keep, std::vector<Wire> more = {}) {
      r.resize(keep);
      for (auto& c : more) r.push_back(std::move(c));
      return r;
    };
    auto plus = [](std::vector<std::string> v, const char* more) {
      v.emplace_back(more);
      return v;
    };
    Bytes text_last = table_of({"ms_of_day", "price", "right"}, {{number(1), price(5, 10), text("C")}});
    Bytes header_after_rows = Wire().msg(2, Wire().msg(1, number(1)).msg(1, price(2, 10))).bytes(1, "ms_of_day").bytes(1, "price").vec();
    Bytes two_members = table_of(h, {cells(number(1), Wire().uint(2, 7).msg(3, Wire().uint(1, 5).uint(2, 10)), number(1), number(20240102))});
    Bytes price_twice = table_of(h, {cells(number(1), Wire().msg(3, Wire().uint(1, 5).uint(2, 10).uint(1, 6)), number(1), number(20240102))});
    Bytes unknown_top = table_of(h, {row(price(5, 10))});
    const Bytes unknown_field = Wire().uint(3, 1).vec();
    unknown_top.insert(unknown_top.end(), unknown_field.begin(), unknown_field.end());
    Bytes unknown_in_row = Wire().bytes(1, "ms_of_day").bytes(1, "price").msg(2, Wire().msg(1, number(1)).msg(1, price(5, 10)).uint(2, 9)).vec();
    Bytes long_key = Wire().bytes(1, "ms_of_day").bytes(1, "price").raw({0x92, 0x00, 0x00}).vec();
    Bytes bad_utf8_text = table_of({"ms_of_day", "price", "right"}, {{number(1), price(1, 10), text("\xC3")}});
    Bytes bad_utf8_header = table_of({"ms_of_day", "price", "\xFF"}, {{number(1), price(1, 10)}});
    Bytes clipped = table_of(h, {row(price(5, 10)), row(price(6, 10))});
    clipped.pop_back();
    Bytes overlong_cell = Wire().bytes(1, "ms_of_day").bytes(1, "price").msg(2, Wire().raw({0x0A, 0x05, 0x10, 0x01})).vec();
    // A number of ten bytes: the largest, and one whose last byte carries past 64 bits.
    const Wire ten_bytes = Wire().raw({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    const Wire past_64_bits = Wire().raw({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
    auto dated = [&](std::int64_t date) { return cells(number(1), price(1, 10), number(1), number(date)); };
    // A price given again and again, so that its cell needs a length of two bytes.
    Wire long_price;
    for (int i = 0; i < 70; ++i) long_price.uint(1, 5 + i).uint(2, 10);
    const Wire size_twice = Wire().raw({0x10, 0x01, 0x10, 0x02});
    const Wire key_only = Wire().raw({0x10});
    const Case cases[] = {
        {"a text cell at the payload's last byte", text_last, "taken"},
        {"price type 0", table_of(h, {row(price(12345, 0))}), "taken"},
        {"price type 19", table_of(h, {row(price(-7, 19))}), "taken"},
        {"price type 20", table_of(h, {row(price(1, 20))}), fails},
        {"a negative int32 price value", table_of(h, {row(price(-2147483648LL, 9))}), "taken"},
        {"a price value past 32 bits keeps its low bits", table_of(h, {row(price(0x1'0000'0005LL, 10))}), "taken"},
        {"a row shorter than the headers", table_of(plus(h, "other"), {row(price(1, 10))}), "taken"},
        {"a row without a cell a field reads", table_of(h, {with(row(price(1, 10)), 2)}), fails},
        {"a row without the last cell a field reads", table_of(h, {with(row(price(1, 10)), 3)}), fails},
        {"a row with more cells than headers", table_of(h, {with(row(price(1, 10)), 4, {text("x")})}), "taken"},
        {"a broken cell past the columns read", table_of(h, {with(row(price(1, 10)), 4, {Wire().raw({0x10, 0x80})})}), fails},
        {"an unset cell in a column no field reads", table_of(plus(h, "other"), {with(row(price(1, 10)), 4, {Wire()})}), "taken"},
        {"an unset cell in a required column", table_of(h, {row(Wire())}), fails},
        {"a null cell in a required column", table_of(h, {row(null_cell())}), "taken"},
        {"a timestamp for the time", table_of(h, {cells(stamp(1'704'205'800'123), price(1, 10), number(2), stamp(1'704'205'800'123))}), "taken"},
        {"a text where a number belongs", table_of(h, {row(text("1"))}), fails},
        {"an ms_of_day past 32 bits", table_of(h, {cells(number(1LL << 33), price(1, 10), number(1), number(20240102))}), fails},
        {"a number that runs on past its cell", table_of(h, {cells(Wire().raw({0x10, 0x80}), price(1, 10), number(1), number(20240102))}), fails},
        {"a price whose value runs on past it", table_of(h, {row(Wire().msg(3, Wire().raw({0x08, 0x80})))}), fails},
        {"a ten-byte number", table_of(h, {cells(number(1), price(1, 10), ten_bytes, number(20240102))}), "taken"},
        {"a ten-byte number past 64 bits", table_of(h, {cells(number(1), price(1, 10), past_64_bits, number(20240102))}), fails},
        {"a price cell of two-byte length", table_of(h, {row(Wire().msg(3, long_price))}), "taken"},
        {"an empty price", table_of(h, {row(Wire().msg(3, Wire()))}), "taken"},
        {"a number given twice", table_of(h, {cells(number(1), price(1, 10), size_twice, number(20240102))}), reads},
        {"a number cell of its key alone", table_of(h, {cells(number(1), price(1, 10), key_only, number(20240102))}), fails},
        {"an invalid date", table_of(h, {dated(20241332)}), fails},
        {"a date of 0", table_of(h, {dated(0)}), fails},
        {"equal dates, then others", table_of(h, {dated(20240102), dated(20240102), dated(20000101), dated(20240103)}), "taken"},
        {"an invalid date after valid ones", table_of(h, {dated(20240102), dated(20240102), dated(20240132)}), fails},
        {"headers after the rows", header_after_rows, "taken"},
        {"a cell with two members", two_members, reads},
        {"a price field given twice", price_twice, "taken"},
        {"an unknown top-level field", unknown_top, reads},
        {"an unknown field in a row", unknown_in_row, reads},
        {"a key in three bytes", long_key, fails},
        {"a text that is not UTF-8", bad_utf8_text, fails},
        {"a header that is not UTF-8", bad_utf8_header, fails},
        {"a payload cut short", clipped, fails, false},
        {"a cell longer than its row", overlong_cell, fails},
        {"missing required column", table_of({"ms_of_day"}, {{number(1)}}), fails},
        {"missing required column, no rows", table_of({"ms_of_day"}, {}), "taken"},
        {"no headers at all", table_of({}, {row(price(1, 10))}), fails},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(compare<tick::TradeTick>(c.payload, &decode_generated::parse_trade_ticks), c.want);
      // Rows that end well before the payload are read without a bound check per cell: the
      // same again with a header of a column no field reads behind them.
      if (!c.padded) continue;
      SCOPED_TRACE("with a header behind the rows");
      EXPECT_EQ(compare<tick::TradeTick>(with_header_behind(c.payload),
                                         &decode_generated::parse_trade_ticks),
                c.want);
    }
  }
}

// Number and price cells drawn near the two usual shapes (varints that end early or late, a
// price's fields out of order or its length off by one, a type of two bytes), in rows read in
// field order, with and without room behind them: each payload is read exactly as the decoder
// reads it, or left to it.
TEST(WireRows, DrawnCellsAreReadAsTheDecoderReadsThemOrLeftToIt) {
  std::uint64_t state = 99;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  // A varint of about `k` bytes (seven value bits in each, `last` in the last): each but the last
  // with the continuation bit, now and then one bit the other way.
  auto varint = [&](std::vector<std::uint8_t>& out, std::size_t k, std::uint32_t last = 0x80) {
    const std::size_t flip = draw() % 4 == 0 ? draw() % k : k;
    for (std::size_t i = 0; i < k; ++i) {
      auto b = static_cast<std::uint8_t>(draw() % (i + 1 < k ? 0x80 : last));
      if ((i + 1 < k) != (i == flip)) b |= 0x80;
      out.push_back(b);
    }
  };
  // Mostly of one to four bytes, which a 32-bit field takes; now and then up to ten.
  auto length = [&] { return draw() % 8 != 0 ? 1 + draw() % 4 : 5 + draw() % 6; };
  auto number_body = [&] {
    std::vector<std::uint8_t> body{0x10};
    varint(body, length());
    return body;
  };
  auto price_body = [&] {
    std::vector<std::uint8_t> fields;
    const bool swapped = draw() % 8 == 0;
    auto value = [&] {
      fields.push_back(0x08);
      varint(fields, length());
    };
    auto type = [&] {  // mostly one of the 20 types
      fields.push_back(0x10);
      varint(fields, draw() % 6 == 0 ? 2 : 1, 24);
    };
    if (swapped) {
      type();
      value();
    } else {
      value();
      type();
    }
    std::size_t n = fields.size();
    if (draw() % 8 == 0) n = draw() % 2 ? n + 1 : n - 1;  // a length off by one
    std::vector<std::uint8_t> body{0x1A, static_cast<std::uint8_t>(n)};
    body.insert(body.end(), fields.begin(), fields.end());
    return body;
  };
  auto cell = [&](bool price_first) {
    std::vector<std::uint8_t> body = (draw() % 3 == 0) != price_first ? price_body() : number_body();
    Wire w;
    for (const std::uint8_t b : body) w.raw({b});
    return w;
  };
  const std::vector<std::string> h{"ms_of_day", "size", "price", "date"};
  std::size_t taken = 0;
  for (int round = 0; round < 10000; ++round) {
    std::vector<std::vector<Wire>> rows;
    for (std::size_t r = 0, n = 1 + draw() % 3; r < n; ++r)
      rows.push_back({number(34200000 + r), cell(false), cell(true), number(20240102)});
    const Bytes payload = table_of(h, rows);
    SCOPED_TRACE("round " + std::to_string(round));
    for (const Bytes& p : {payload, with_header_behind(payload)}) {
      const std::string got = compare<tick::TradeTick>(p, &decode_generated::parse_trade_ticks);
      if (got == "taken") {
        ++taken;
      } else {
        ASSERT_EQ(got.rfind("left, the table", 0), 0u) << got;
      }
    }
  }
  EXPECT_GT(taken, 1000u);
}

// The columns are resolved again for every header list that differs from the last one the thread
// read, and the columns a list lacks are traced on every payload read under it, as the table
// path traces them: the trade table in field order, without "size", then with its columns
// swapped, then as first again.
TEST(WireRows, EachPayloadIsReadUnderItsOwnHeaderList) {
  const std::vector<std::string> no_size{"ms_of_day", "price", "date"};
  const std::vector<std::string> swapped{"ms_of_day", "price", "size", "date"};
  const Bytes first = table_of(no_size, {{number(1), price(5, 10), number(20240102)}});
  const Bytes second = table_of(swapped, {{number(2), price(6, 10), number(7), number(20240103)}});
  const auto traced = [](const observability::testing::LogCapture& capture) {
    std::vector<std::string> headers;
    for (const auto& e : capture.events()) headers.push_back(e.field("header")->value);
    return headers;
  };
  for (const Bytes* payload : {&first, &second, &first}) {
    SCOPED_TRACE(payload == &second ? "columns swapped" : "without size");
    Records<tick::TradeTick> records;
    std::vector<std::string> in_place;
    {
      observability::testing::LogCapture capture;
      wire::TableShape shape;
      std::vector<WireCell> cells;
      ASSERT_TRUE(wire::scan_table(*payload, shape));
      ASSERT_TRUE(decode_generated::parse_wire_rows(*payload, shape.headers, shape.rows, cells, records));
      in_place = traced(capture);
    }
    observability::testing::LogCapture capture;
    auto table = transport::decode_table_payload(*payload);
    ASSERT_TRUE(table);
    auto want = decode_generated::parse_trade_ticks(*table);
    ASSERT_TRUE(want);
    EXPECT_TRUE(same_records<tick::TradeTick>(*want, records));
    EXPECT_EQ(in_place, traced(capture));
    EXPECT_EQ(std::ranges::count(in_place, "size"), payload == &second ? 0 : 1);
  }
}

// A whole chunk read on one thread without the payload's copy gives what the two steps give:
// the same table or error, and a converter offered the same bytes. Chunks of several sizes
// follow one another, so a view into the thread's buffer is never one chunk behind.
TEST(DecodeResponse, ReadWhereThePayloadLiesAsAfterItsCopy) {
  using grpc::testing_support::plain_chunk;
  using grpc::testing_support::zstd_chunk;
  // Takes a payload whose first header is "take", keeping what it was offered.
  struct Offered final : transport::PayloadConverter {
    std::vector<Bytes> seen;
    bool convert(std::span<const std::uint8_t> payload, std::vector<std::string>& headers) override {
      seen.emplace_back(payload.begin(), payload.end());
      wire::TableShape shape;
      if (!wire::scan_table(payload, shape) || shape.headers.empty() || shape.headers[0] != "take")
        return false;
      headers.assign(shape.headers.begin(), shape.headers.end());
      return true;
    }
  };
  auto outcome = [](const Result<proto::DataTable>& r) {
    if (!r) return r.error().to_string();
    return std::to_string(r->headers.size()) + " headers, " + std::to_string(r->data_table.size()) + " rows";
  };
  std::vector<Wire> long_row;
  for (int i = 0; i < 3000; ++i) long_row.push_back(number(i));
  const Bytes big = table_of({"ms_of_day", "price"}, std::vector<std::vector<Wire>>(50, long_row));
  const Bytes taken = table_of({"take"}, {{number(1)}});
  const Bytes small = table_of({"ms_of_day"}, {{number(2)}});
  const Bytes garbage = {0x12, 0x7F, 0x01};
  proto::ResponseData unknown_algo = zstd_chunk(small);
  unknown_algo.compression_description->algo = 7;
  proto::ResponseData corrupt = zstd_chunk(small);
  corrupt.compressed_data.front() ^= 0xFF;  // no longer a zstd frame
  const std::vector<proto::ResponseData> chunks = {
      zstd_chunk(big), zstd_chunk(taken), zstd_chunk(small), plain_chunk(taken), plain_chunk(small),
      zstd_chunk(garbage), zstd_chunk(big), zstd_chunk(small, 2'000'000), unknown_algo, corrupt,
      zstd_chunk(big), zstd_chunk(small)};
  Offered in_place, copied;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    proto::ResponseData a = chunks[i], b = chunks[i];
    const std::string got = outcome(transport::decode_response(a, 1'000'000, &in_place));
    auto payload = transport::decompress_response_with_max(b, 1'000'000);
    const std::string want = payload ? outcome(transport::decode_payload(*payload, &copied))
                                     : payload.error().to_string();
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(in_place.seen, copied.seen);
  EXPECT_EQ(in_place.seen.size(), 9u);
}

}  // namespace
}  // namespace quotarch::hadrim::decode::cell

namespace quotarch::hadrim::stream {
namespace {

namespace tick = vexa::types::tick;
using decode::cell::decode_generated::parse_quote_ticks;
using hadrim::testing::ScriptedStream;
using proto::testing::Wire;

constexpr std::size_t kMax = 4194304;

// One chunk of a quote answer: its headers, its rows of (ms_of_day, bid, ask) with a cell that
// may break the row, or raw payload bytes, or the stream's failure.
struct QuoteChunk {
  std::vector<std::string> headers;
  std::vector<std::int64_t> rows;  // a negative ms_of_day is a Text cell: the row fails
  std::optional<std::vector<std::uint8_t>> raw;
  std::optional<Error> error_instead;
  // The first row's ms_of_day cell carries its number twice (the decoder keeps the last one):
  // the table path reads the chunk, the in-place reading leaves it.
  bool doubled = false;
};

std::vector<std::uint8_t> quote_payload(const QuoteChunk& c) {
  if (c.raw) return *c.raw;
  Wire t;
  for (const auto& h : c.headers) t.bytes(1, h);
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    const std::int64_t v = c.rows[i];
    Wire row;
    const auto n = static_cast<std::uint64_t>(v);
    if (c.doubled && i == 0) {
      row.msg(1, Wire().uint(2, n + 500).uint(2, n));
    } else {
      row.msg(1, v < 0 ? Wire().bytes(1, "x") : Wire().uint(2, n));
    }
    row.msg(1, Wire().msg(3, Wire().uint(1, static_cast<std::uint64_t>(v % 1000)).uint(2, 8)));
    row.msg(1, Wire().msg(3, Wire().uint(1, static_cast<std::uint64_t>(v % 1000 + 3)).uint(2, 8)));
    t.msg(2, row);
  }
  return t.vec();
}

std::vector<ScriptedStream::Item> quote_items(const std::vector<QuoteChunk>& chunks) {
  std::vector<ScriptedStream::Item> out;
  for (const auto& c : chunks) {
    if (c.error_instead) {
      out.emplace_back(vexa::unexpected(*c.error_instead));
    } else {
      out.emplace_back(grpc::testing_support::zstd_chunk(quote_payload(c)));
    }
  }
  return out;
}

std::string describe(const std::vector<tick::QuoteTick>& records) {
  std::string out = "ok:" + std::to_string(records.size()) + ":";
  for (const auto& r : records) {
    std::uint64_t bits[8];
    std::memcpy(bits, &r, sizeof bits);
    for (auto b : bits) out += std::to_string(b % 100003) + ".";
  }
  return out;
}

std::string whole_table(const std::vector<QuoteChunk>& chunks) {
  auto table = runtime::block_on(collect_stream(ScriptedStream(quote_items(chunks)), kMax)).value();
  if (!table) return table.error().to_string();
  auto r = parse_quote_ticks(*table);
  if (!r) return decode::error::to_error(r.error()).to_string();
  return describe(*r);
}

std::string chunk_by_chunk(const std::vector<QuoteChunk>& chunks,
                           std::shared_ptr<const grpc::decoder_pool::DecoderHandle> handle,
                           std::size_t here_bytes = kDecodeHereBytes) {
  auto r = runtime::block_on(collect_records<tick::QuoteTick>(
                                 ScriptedStream(quote_items(chunks), std::move(handle)), kMax,
                                 &parse_quote_ticks, here_bytes))
               .value();
  if (!r) return r.error().to_string();
  if (!r->records) return r->records.error().to_string();
  return describe(std::vector<tick::QuoteTick>(r->records->begin(), r->records->end()));
}

TEST(CollectRecordsInPlace, SameRecordsOrErrorAsTheWholeTableInlineAndOnThePool) {
  const std::vector<std::string> q = {"ms_of_day", "bid", "ask"};
  const std::vector<std::string> other = {"ms_of_day", "ask", "bid"};
  const Error lost = Error::transport(error::TransportErrorKind::ConnectionClosed, "connection lost");
  const std::vector<std::uint8_t> garbage = {0x12, 0x7F, 0x01};
  std::vector<std::vector<QuoteChunk>> answers = {
      {},
      {{q, {1, 2}}, {{}, {3}}, {q, {4, 5}}},
      {{{}, {1}}, {{}, {2}}, {q, {3}}, {{}, {4}}},   // rows before the schema wait for it
      {{q, {}}, {{}, {}}, {q, {7}}},                  // empty chunks
      {{q, {1}}, {{}, {2, -3, 4}}, {q, {5}}},         // a bad row in chunk 1, clean end
      {{q, {1}}, {{}, {-2}}, {other, {4}}},           // a bad row, then drift: drift wins
      {{q, {1}}, {other, {4}}},                       // drift
      {{q, {1}}, {{}, {-2}}, {{}, {}, {}, lost}},     // a bad row, then a lost stream
      {{q, {1}}, {{}, {-2}}, {{}, {}, garbage}},      // a bad row, then a corrupt chunk
      {{q, {1}}, {{}, {}, garbage}, {q, {2}}},        // a corrupt chunk
      {{{"ms_of_day", "bid"}, {1}}, {{}, {2}}, {{}, {3}}},  // missing column names every row
      {{{}, {1}}, {{}, {2}}},                         // never a schema
      // A chunk the in-place reading leaves after claiming its rows: its table fills them, also
      // while later chunks are read in place around it.
      {{q, {1, 2}}, {{}, {3, 4}, {}, {}, true}, {q, {5}}, {{}, {6, 7}, {}, {}, true}},
      {{q, {1}}, {{}, {3, -4}, {}, {}, true}, {q, {5}}},   // ... and fails in its table
      {{q, {1}}, {{}, {3}, {}, {}, true}, {{}, {-5}}},     // ... a later chunk fails
      {{q, {1}}, {{}, {}, garbage}, {q, {2}}, {q, {3}}},    // a corrupt chunk amid chunks
  };
  // Many chunks, so that the records grow several times while chunks are read at once.
  std::vector<QuoteChunk> many;
  for (std::int64_t c = 0; c < 40; ++c) {
    QuoteChunk chunk{c % 3 == 0 ? q : std::vector<std::string>{}, {}};
    for (std::int64_t r = 0; r < 37 + c; ++r) chunk.rows.push_back(c * 1000 + r);
    chunk.doubled = c % 11 == 5;
    many.push_back(std::move(chunk));
  }
  answers.push_back(many);
  many.insert(many.begin() + 30, QuoteChunk{{}, {}, std::vector<std::uint8_t>{0x1A, 0x00}});
  answers.push_back(many);  // an unknown top-level field: the rest through their tables

  // One decode thread, and several (the answer's chunks are then read at once); every chunk
  // on the pool, the first ones decoded where they arrive and the rest on the pool, and every
  // one of these small answers decoded where it arrives.
  for (std::size_t threads : {1, 4}) {
    auto pool = grpc::decoder_pool::DecoderPool::new_two_stage(1, 64, threads, 64);
    ASSERT_TRUE(pool);
    const auto handle =
        std::make_shared<const grpc::decoder_pool::DecoderHandle>(pool->handles()[0]);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const std::string want = whole_table(answers[i]);
      EXPECT_EQ(chunk_by_chunk(answers[i], nullptr), want) << "answer " << i;
      for (std::size_t here : {std::size_t{0}, std::size_t{2000}, kDecodeHereBytes}) {
        SCOPED_TRACE("answer " + std::to_string(i) + ", threads " + std::to_string(threads) +
                     ", decoded here " + std::to_string(here) + " B");
        for (int repeat = 0; repeat < 3; ++repeat) {
          EXPECT_EQ(chunk_by_chunk(answers[i], handle, here), want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quotarch::hadrim::stream
