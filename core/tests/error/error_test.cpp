/*
 * Checks the exact texts, numbers and conversions of the library's error type against fixed
 * expectations. Most tests walk a table: each row holds an input and the answer worked out by
 * hand, and a loop feeds the input to one function and compares. The first tests cover the display
 * and debug forms of an error and the order of its variants, the middle ones quoting and
 * conversions from other error types, and the last ones number formatting and the classifying of
 * OpenSSL codes. The tests share no changing state, so they can run in any order.
 */
#include "error/error.h"

#include <openssl/err.h>

#include <asio/ssl/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "common/transport_bio.h"
#include "error/text.h"
#include "vexa/error/error.h"
#include "support/server_text.h"

namespace component {
// A component's own error, converted next to its type.
struct WidgetError {
  // Becomes the duration of the timeout error, so 250 reads as "after 250 ms".
  int code;
};
// Has to stay in the namespace of WidgetError. Error::from is declared in a header that knows
// nothing of this type, so it can reach this overload only through argument-dependent lookup,
// which searches the namespace of the argument.
quotarch::Error to_error(WidgetError e) {
  return quotarch::Error::timeout(e.code);
}
}  // namespace component

namespace quotarch::error {

using quotarch::testing::server_text;
namespace {

using flatfiles::FlatFilesUnavailableReason;
using strevo::protocol::Contract;
using strevo::protocol::SubscriptionKind;

// One row of the text table. The name only labels a failure; display is compared with to_string()
// and debug with debug_string(), both as whole strings, so a changed space or comma fails the row.
struct TextCase {
  const char* name;
  Error error;
  std::string display;
  std::string debug;
};

// An option contract with its three optional fields filled, so the debug form prints them as
// Some(...). The strike is printed as the stored integer, 470500, with no scaling. The stock
// contract in the partial_reconnect_two row leaves the same fields empty and shows None.
Contract spy_call() {
  return Contract{"SPY", vexa::types::enums::SecType::Option, 20240119, true, 470500};
}

// Many kinds carry both a structured kind and a message, and the display form prints the kind's
// text in parentheses and then the message. Where the factory builds the message from its
// arguments, the same words therefore appear twice: decode_truncated_row(2, 5, 3) takes the row,
// the expected and the actual count, and yields "truncated row at index 2: expected 5, got 3" both
// inside the parentheses and after them. The repetition in the expected strings is intended.
std::vector<TextCase> text_cases() {
  // The debug form quotes strings and escapes quotes inside them, while the display form leaves a
  // message as it is; the decode_type_mismatch row shows both, with "price" against \"price\". The
  // INT64_MIN row checks that range limits are printed as signed 64-bit numbers. The io row passes
  // a code and no text, so its expected words are the platform's own for ENOENT, followed by the
  // number 2.
  return {
      {"transport",
       Error::transport(TransportErrorKind::ConnectionClosed, "h2 connection closed: eof"),
       "transport error (connection_closed): h2 connection closed: eof",
       R"#(Transport { kind: ConnectionClosed, message: "h2 connection closed: eof" })#"},
      {"grpc", Error::grpc(GrpcStatusKind::NotFound, "no data"), "gRPC status NotFound: no data",
       R"#(Grpc { kind: NotFound, message: "no data" })#"},
      {"decompress_unknown_algorithm", Error::decompress_unknown_algorithm(7),
       "decompression failed (unknown algorithm: 7): unknown algorithm: 7",
       R"#(Decompress { kind: UnknownAlgorithm { algo: 7 }, message: "unknown algorithm: 7" })#"},
      {"decompress_too_large", Error::decompress_message_too_large(5000000, 4194304),
       "decompression failed (decompressed payload size 5000000 exceeds max_message_size "
       "4194304): decompressed payload size 5000000 exceeds max_message_size 4194304",
       R"#(Decompress { kind: MessageTooLarge { size: 5000000, max: 4194304 }, message: "decompressed payload size 5000000 exceeds max_message_size 4194304" })#"},
      {"decompress_zstd", Error::decompress_zstd("Unknown frame descriptor"),
       "decompression failed (zstd: Unknown frame descriptor): Unknown frame descriptor",
       R"#(Decompress { kind: Zstd("Unknown frame descriptor"), message: "Unknown frame descriptor" })#"},
      {"decode_codec", Error::decode_codec("bad"), "decode failed (codec: bad): bad",
       R"#(Decode { kind: Codec("bad"), message: "bad" })#"},
      {"decode_protobuf", Error::decode_protobuf("DataTable.headers"),
       "decode failed (protobuf decode: DataTable.headers): DataTable.headers",
       R"#(Decode { kind: Protobuf("DataTable.headers"), message: "DataTable.headers" })#"},
      {"decode_truncated_row", Error::decode_truncated_row(2, 5, 3),
       "decode failed (truncated row at index 2: expected 5, got 3): truncated row at index 2: "
       "expected 5, got 3",
       R"#(Decode { kind: TruncatedRow { row_idx: 2, expected_columns: 5, actual_columns: 3 }, message: "truncated row at index 2: expected 5, got 3" })#"},
      {"decode_type_mismatch", Error::decode_column_type_mismatch(3, "price", "f64", "text"),
       R"#(decode failed (type mismatch at row 3 column "price": expected "f64", got "text"): type mismatch at row 3 column "price": expected "f64", got "text")#",
       R"#(Decode { kind: ColumnTypeMismatch { row_idx: 3, column_name: "price", expected: "f64", actual: "text" }, message: "type mismatch at row 3 column \"price\": expected \"f64\", got \"text\"" })#"},
      {"no_data", Error::no_data(), "No data returned", "NoData"},
      {"auth", Error::auth(AuthErrorKind::InvalidCredentials, "bad password"),
       "Authentication error (InvalidCredentials): bad password",
       R"#(Auth { kind: InvalidCredentials, message: "bad password" })#"},
      {"strevo",
       Error::strevo(StrevoErrorKind::ProtocolError, "CONTRACT payload too short: 3 bytes"),
       "STREVO error (ProtocolError): CONTRACT payload too short: 3 bytes",
       R"#(Strevo { kind: ProtocolError, message: "CONTRACT payload too short: 3 bytes" })#"},
      {"config_out_of_range", Error::config_out_of_range("strevo.timeout_ms", 50, 100, 60000),
       "configuration error (strevo.timeout_ms: value 50 outside range [100, 60000]): "
       "strevo.timeout_ms: value 50 outside range [100, 60000]",
       R"#(Config { kind: OutOfRange { field: "strevo.timeout_ms", value: 50, min: 100, max: 60000 }, message: "strevo.timeout_ms: value 50 outside range [100, 60000]" })#"},
      {"config_out_of_range_negative", Error::config_out_of_range("k", -5, INT64_MIN, -1),
       "configuration error (k: value -5 outside range [-9223372036854775808, -1]): k: value -5 "
       "outside range [-9223372036854775808, -1]",
       R"#(Config { kind: OutOfRange { field: "k", value: -5, min: -9223372036854775808, max: -1 }, message: "k: value -5 outside range [-9223372036854775808, -1]" })#"},
      {"config_missing", Error::config_missing("root"),
       "configuration error (missing required field: root): missing required field: root",
       R"#(Config { kind: MissingField("root"), message: "missing required field: root" })#"},
      {"config_invalid", Error::config_invalid("endpoint.params", "bad date"),
       "configuration error (endpoint.params: bad date): endpoint.params: bad date",
       R"#(Config { kind: InvalidValue { field: "endpoint.params", message: "bad date" }, message: "endpoint.params: bad date" })#"},
      {"config_internal", Error::config_internal("oops"),
       "configuration error (internal: oops): oops",
       R"#(Config { kind: Internal("oops"), message: "oops" })#"},
      {"config_io", Error::config_io("creds.txt: not found"),
       "configuration error (config file I/O: creds.txt: not found): creds.txt: not found",
       R"#(Config { kind: Io("creds.txt: not found"), message: "creds.txt: not found" })#"},
      {"http", Error::http({7, "Couldn't connect to server"}),
       "HTTP error: Couldn't connect to server",
       R"#(Http(HttpError { code: 7, message: "Couldn't connect to server" }))#"},
      {"io", Error::io(std::error_code(ENOENT, std::generic_category())),
       "IO error: No such file or directory (os error 2)",
       R"#(Io(Os { code: 2, message: "No such file or directory" }))#"},
      {"tls", Error::tls({1, "certificate verify failed"}), "TLS error: certificate verify failed",
       R"#(Tls(TlsError { code: 1, message: "certificate verify failed" }))#"},
      {"timeout", Error::timeout(1500), "Request deadline exceeded after 1500 ms",
       "Timeout { duration_ms: 1500 }"},
      {"flatfiles_auth",
       Error::flat_files_unavailable({FlatFilesUnavailableReason::AuthRejected{9}}),
       "FLATFILES unavailable: HADRIM auth rejected (RemoveReason ord=9)",
       "FlatFilesUnavailable(AuthRejected { reason_code: 9 })"},
      {"flatfiles_rejected",
       Error::flat_files_unavailable({FlatFilesUnavailableReason::RequestRejected{server_text("no such date")}}),
       "FLATFILES unavailable: FLAT_FILE request rejected: no such date",
       R"#(FlatFilesUnavailable(RequestRejected { server_message: "no such date" }))#"},
      {"flatfiles_truncated",
       Error::flat_files_unavailable({FlatFilesUnavailableReason::StreamTruncated{4096}}),
       "FLATFILES unavailable: stream truncated after 4096 bytes",
       "FlatFilesUnavailable(StreamTruncated { bytes_received: 4096 })"},
      {"partial_reconnect_empty", Error::partial_reconnect({}),
       "partial reconnect: 0 subscription(s) failed to restore", "PartialReconnect { failed: [] }"},
      {"out_of_memory", Error::out_of_memory(), "out of memory", "OutOfMemory"},
      {"partial_reconnect_two",
       Error::partial_reconnect(
           {{SubscriptionKind::Quote, spy_call()},
            {SubscriptionKind::OpenInterest,
             Contract{"AAPL", vexa::types::enums::SecType::Stock, {}, {}, {}}}}),
       "partial reconnect: 2 subscription(s) failed to restore",
       R"#(PartialReconnect { failed: [(Quote, Contract { symbol: "SPY", sec_type: Option, expiration: Some(20240119), is_call: Some(true), strike: Some(470500) }), (OpenInterest, Contract { symbol: "AAPL", sec_type: Stock, expiration: None, is_call: None, strike: None })] })#"},
  };
}

TEST(ErrorText, DisplayAndDebugForms) {
  for (const auto& c : text_cases()) {
    // The rows share the two checks below, so a failure is told apart only by this name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// Pins the zero-based position of chosen alternatives, because index() is a plain number that
// changes when the variant is reordered. An alternative inserted before no_data, for example,
// would move it from 4 to 5.
TEST(ErrorText, VariantOrderIsFixed) {
  EXPECT_EQ(Error::transport(TransportErrorKind::Tcp, "").index(), 0u);
  EXPECT_EQ(Error::no_data().index(), 4u);
  EXPECT_EQ(Error::config_missing("k").index(), 7u);
  EXPECT_EQ(Error::timeout(1).index(), 11u);
  EXPECT_EQ(Error::partial_reconnect({}).index(), 13u);
  EXPECT_EQ(Error::out_of_memory().index(), 14u);
  // Catches an alternative added at the end too, which would leave the indexes above unchanged.
  // Whoever adds one has to update this count.
  EXPECT_EQ(std::variant_size_v<Error::Variant>, 15u);
}

TEST(ErrorKinds, EnumTextForms) {
  // Each row pairs a kind with its two spellings: first the snake_case one from to_string, used in
  // the display form, then the CamelCase one from debug_name, used in the debug form. Rows have to
  // follow the numeric order of the enum, since the loop compares a row's position with the enum's
  // value.
  const std::vector<std::pair<TransportErrorKind, std::pair<std::string, std::string>>> transport =
      {
          {TransportErrorKind::Tcp, {"tcp", "Tcp"}},
          {TransportErrorKind::Tls, {"tls", "Tls"}},
          {TransportErrorKind::InvalidServerName, {"invalid_server_name", "InvalidServerName"}},
          {TransportErrorKind::H2Handshake, {"h2_handshake", "H2Handshake"}},
          {TransportErrorKind::H2Stream, {"h2_stream", "H2Stream"}},
          {TransportErrorKind::ConnectionClosed, {"connection_closed", "ConnectionClosed"}},
          {TransportErrorKind::UnexpectedHttpStatus,
           {"unexpected_http_status", "UnexpectedHttpStatus"}},
          {TransportErrorKind::EmptyResponse, {"empty_response", "EmptyResponse"}},
          {TransportErrorKind::InvalidPath, {"invalid_path", "InvalidPath"}},
          {TransportErrorKind::Codec, {"codec", "Codec"}},
          {TransportErrorKind::DecoderPoisoned, {"decoder_poisoned", "DecoderPoisoned"}},
          {TransportErrorKind::DecoderReplyDropped,
           {"decoder_reply_dropped", "DecoderReplyDropped"}},
      };
  for (std::size_t i = 0; i < transport.size(); ++i) {
    // Ties the value to the position: Tcp has to be 0 and DecoderReplyDropped 11. A kind inserted
    // in the middle of the enum fails here for the rows after it.
    EXPECT_EQ(static_cast<std::size_t>(transport[i].first), i);
    EXPECT_EQ(to_string(transport[i].first), transport[i].second.first);
    EXPECT_EQ(debug_name(transport[i].first), transport[i].second.second);
  }
  // Unlike the transport kinds, these enums give the CamelCase name from to_string, which is why
  // the display form reads "gRPC status NotFound".
  EXPECT_EQ(to_string(GrpcStatusKind::Ok), "Ok");
  EXPECT_EQ(to_string(GrpcStatusKind::DeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(to_string(GrpcStatusKind::Unauthenticated), "Unauthenticated");
  // The value is the number gRPC itself assigns to this status, so a status code received as a
  // number can be matched to the enum.
  EXPECT_EQ(static_cast<int>(GrpcStatusKind::Unauthenticated), 16);
  EXPECT_EQ(to_string(AuthErrorKind::Timeout), "Timeout");
  EXPECT_EQ(to_string(StrevoErrorKind::TooManyRequests), "TooManyRequests");
}

TEST(ErrorText, QuotedColumnNameEscapesQuotesAndControls) {
  auto e = Error::decode_column_type_mismatch(0, "a\"b\\c\n\x01", "i32", "text");
  EXPECT_EQ(
      e.to_string(),
      R"#(decode failed (type mismatch at row 0 column "a\"b\\c\n\u{1}": expected "i32", got "text"): type mismatch at row 0 column "a\"b\\c\n\u{1}": expected "i32", got "text")#");
}

TEST(ErrorText, QuotedFormKeepsUnicodeAndReplacesBrokenBytes) {
  // The two bytes C3 A9 are one printable character and stay unescaped. The literal is read as a C
  // string and ends at \0, so neither the zero nor the x reaches the result.
  EXPECT_EQ(quoted("caf\xC3\xA9\t\r\0x"), "\"caf\xC3\xA9\\t\\r\"");
  // The explicit length of 3 carries the zero byte into the call, which a plain literal would not
  // do; it comes out as \0.
  EXPECT_EQ(quoted(std::string_view("a\0b", 3)), R"#("a\0b")#");
  EXPECT_EQ(quoted("\x7F\xC2\x85"), R"#("\u{7f}\u{85}")#");
  // FF can't occur in UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD. The literals are
  // split before the b because it is a hexadecimal digit and would otherwise be read as part of
  // the escape.
  EXPECT_EQ(quoted("a\xFF"
                   "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// Expected answers are those of Python's str.isprintable, for characters whose category has
// stayed the same across Unicode versions (noncharacters and U+0378 stay unassigned).
TEST(ErrorText, PrintableCharactersAreThoseAPythonStrShowsAsTheyAre) {
  // Code points are given as numbers and not as text, which also allows U+D800: a surrogate has no
  // valid UTF-8 form and could not be reached through a string.
  const std::vector<std::pair<char32_t, bool>> cases = {
      // letters, marks, numbers, punctuation, symbols, the ASCII space
      {0x20, true}, {0x61, true}, {0x7E, true}, {0xA1, true}, {0xB2, true}, {0xE9, true},
      {0x301, true}, {0x903, true}, {0x2160, true}, {0x4E2D, true}, {0x10000, true},
      {0x1F600, true}, {0xFFFD, true},
      // controls
      {0x00, false}, {0x1F, false}, {0x7F, false}, {0x85, false}, {0x9F, false},
      // format characters
      {0xAD, false}, {0x600, false}, {0x200B, false}, {0x200D, false}, {0x200E, false},
      {0x2060, false}, {0xFEFF, false}, {0xE0001, false},
      // separators other than the ASCII space
      {0xA0, false}, {0x1680, false}, {0x2000, false}, {0x2028, false}, {0x2029, false},
      {0x202F, false}, {0x205F, false}, {0x3000, false},
      // private use, unassigned, surrogate
      {0xE000, false}, {0xF8FF, false}, {0xF0000, false}, {0x10FFFD, false}, {0x378, false},
      {0xFFFE, false}, {0xFFFF, false}, {0x10FFFF, false}, {0xD800, false},
  };
  for (const auto& [cp, printable] : cases) {
    // The cast makes the code point print as a number; C++20 deletes the stream operator for
    // char32_t on narrow streams.
    EXPECT_EQ(is_printable(cp), printable) << std::hex << "U+" << static_cast<unsigned>(cp);
  }
}

TEST(ErrorText, QuotedFormEscapesEveryNonPrintableCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\u200Bb", R"#("a\u{200b}b")#"},
      {"\uFEFFbom", R"#("\u{feff}bom")#"},
      {"soft\u00ADhyphen", R"#("soft\u{ad}hyphen")#"},
      {"line\u2028para\u2029", R"#("line\u{2028}para\u{2029}")#"},
      {"no\u00A0break\u3000", R"#("no\u{a0}break\u{3000}")#"},
      {"\uE000\U0010FFFD\u0378\U0010FFFF", R"#("\u{e000}\u{10fffd}\u{378}\u{10ffff}")#"},
      // printable characters, the ASCII space among them, stay as they are
      {"a b e\u0301 \u4E2D\U0001F600", "\"a b e\u0301 \u4E2D\U0001F600\""},
  };
  // The qualified name matters: with a std::string argument, an unqualified call would also search
  // namespace std, where <iomanip> has its own quoted.
  for (const auto& [text, expected] : cases) EXPECT_EQ(error::quoted(text), expected) << expected;
}

TEST(ErrorConversions, GrpcStatusCodes) {
  EXPECT_EQ(grpc_status_error(5, server_text("no data")).to_string(), "gRPC status NotFound: no data");
  EXPECT_EQ(grpc_status_error(16, server_text("x")).get_if<Error::Grpc>()->kind,
            GrpcStatusKind::Unauthenticated);
  // Numbers outside the known codes 0 to 16 have to become Unknown. 17 is the first one past the
  // end and -1 lies below the start. The low 32 bits of 1 << 40 are zero, so narrowing the code to
  // 32 bits before the range check would turn it into 0, which is Ok.
  for (std::int64_t code : {17LL, 255LL, -1LL, 1LL << 40}) {
    EXPECT_EQ(grpc_status_error(code, server_text("x")).get_if<Error::Grpc>()->kind, GrpcStatusKind::Unknown)
        << code;
  }
}

TEST(ErrorConversions, ComponentsAddTheirOwnConversion) {
  // Goes through component::to_error, which turns the 250 into a timeout.
  EXPECT_EQ(Error::from(component::WidgetError{250}).to_string(),
            "Request deadline exceeded after 250 ms");
  // A std::error_code is accepted directly and gives the same text as Error::io does in the text
  // table.
  EXPECT_EQ(Error::from(std::error_code(ENOENT, std::generic_category())).to_string(),
            "IO error: No such file or directory (os error 2)");
}

TEST(ErrorConversions, VexaError) {
  // Pairs a vexa error with the display text expected after Error::from.
  struct Case {
    vexa::error::Error from;
    std::string display;
  };
  // Errors of this library that are not I/O become a configuration error on the field "vexa", with
  // the library's own text as the message; "FIT decode error: " and "conversion error: " are part
  // of that text. An I/O error becomes the Io variant instead, and the word vexa is gone from its
  // display.
  const std::vector<Case> cases = {
      {vexa::error::Error::config("bad right"),
       "configuration error (vexa: bad right): vexa: bad right"},
      {vexa::error::Error::fit_decode("nibble"),
       "configuration error (vexa: FIT decode error: nibble): vexa: FIT decode error: nibble"},
      {vexa::error::Error::conversion("x"),
       "configuration error (vexa: conversion error: x): vexa: conversion error: x"},
      {vexa::error::Error::io(std::error_code(EACCES, std::generic_category())),
       "IO error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error::from(c.from).to_string(), c.display);

  // Calls the conversion itself and looks inside the result, since the display text alone can't
  // show where the field ends and the message begins.
  auto e = to_error(vexa::error::Error::config("bad right"));
  const auto* cfg = e.get_if<Error::Config>();
  // ASSERT and not EXPECT, because the pointer is dereferenced next and a null one has to end the
  // test here.
  ASSERT_NE(cfg, nullptr);
  const auto* kind = std::get_if<ConfigErrorKind::InvalidValue>(&cfg->kind.value);
  ASSERT_NE(kind, nullptr);
  // The "vexa: " seen in the display text comes from joining field and message; the stored message
  // is just "bad right".
  EXPECT_EQ(kind->field, "vexa");
  EXPECT_EQ(kind->message, "bad right");
  auto io = to_error(vexa::error::Error::io(std::error_code(EACCES, std::generic_category())));
  // The original code survives the conversion, so a caller can still compare it with EACCES and
  // need not parse the text.
  EXPECT_EQ(io.get_if<Error::Io>()->error.code.value(), EACCES);
}

TEST(ErrorResult, CarriesValueOrError) {
  // The return type has to be spelled out, because the two return statements have different types
  // and each converts to Result<int>. 4 gives the value 2; 3 leaves a remainder of 1 and gives the
  // error.
  auto half = [](int x) -> Result<int> {
    if (x % 2) return vexa::unexpected(Error::config_invalid("x", "odd"));
    return x / 2;
  };
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  // Ends the test if a value came back, as the next line reads the error.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "configuration error (x: odd): x: odd");
}

TEST(TextHelpers, FloatForms) {
  // This form keeps a number recognisable as a float: a whole number gets ".0", and the sign of
  // negative zero is kept. Very large and very small values switch to an exponent; 1e15 is still
  // written out in full, while 1e20 and 1.5e-7 are not.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {2.0, "2.0"},
      {-7.25, "-7.25"},   {0.0, "0.0"},
      {0.1, "0.1"},       {1e20, "1e20"},
      {1.5e-7, "1.5e-7"}, {123456.0, "123456.0"},
      {-0.0, "-0.0"},     {1e15, "1000000000000000.0"},
  };
  for (const auto& [v, text] : cases) {
    // A new string for each row, because append_float adds to what is already there.
    std::string out;
    append_float(out, v);
    EXPECT_EQ(out, text) << v;
  }
}

TEST(TextHelpers, PlainFloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // In contrast to append_float, this form never uses an exponent in these rows and adds no ".0":
  // 3.0 is "3", and 1e20 is written with its twenty zeros. The sum 0.1 + 0.2 needs seventeen
  // significant digits to be told apart from 0.3, and they have to be kept.
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3"},
      {0.25, "0.25"},
      {1e-7, "0.0000001"},
      {-1.5e-7, "-0.00000015"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {-0.0, "-0"},
      {0.0, "0"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    append_plain_float(out, v);
    EXPECT_EQ(out, text) << v;
  }
}

// A library's own code for memory running out, and nothing that only looks like it.
TEST(ErrorKinds, OnlyALibrarysOwnCodeSaysOutOfMemory) {
  // Wraps a packed OpenSSL code as asio does. ERR_PACK yields an unsigned long and std::error_code
  // stores an int, hence the cast.
  const auto ssl = [](unsigned long code) {
    return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  };
  // The malloc failure reason counts whichever OpenSSL library reports it, here SSL and BN. The
  // category decides what a number means: ENOMEM placed in the SSL category is not the errno
  // value, and a packed system-library error with that reason does not count either. A default
  // error_code means no error.
  const struct {
    std::error_code code;
    bool memory;
  } cases[] = {
      {std::make_error_code(std::errc::not_enough_memory), true},
      {ssl(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE)), true},
      {ssl(ERR_PACK(ERR_LIB_BN, 0, ERR_R_MALLOC_FAILURE)), true},
      {ssl(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR)), false},
      {ssl(ERR_PACK(ERR_LIB_SYS, 0, ENOMEM)), false},
      {std::make_error_code(std::errc::io_error), false},
      {std::error_code(ENOMEM, asio::error::get_ssl_category()), false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(says_out_of_memory(c.code), c.memory) << c.code.message();
  // An error says it when it is OutOfMemory, or an I/O or TLS error with such a code.
  const struct {
    // The answer depends on the variant and its code, not on the words. The Strevo row says "out
    // of memory" in its message and still has to be false, while the first I/O row counts although
    // its extra text speaks of something else.
    Error error;
    bool memory;
  } errors[] = {
      {Error::out_of_memory(), true},
      {Error::io(std::make_error_code(std::errc::not_enough_memory), "no streaming server"), true},
      {Error::tls({ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE), "malloc failure"}), true},
      {Error::io(std::make_error_code(std::errc::connection_refused)), false},
      {Error::tls({ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR), "internal error"}), false},
      {Error::strevo(StrevoErrorKind::Disconnected, "out of memory"), false},
  };
  for (const auto& c : errors) EXPECT_EQ(says_out_of_memory(c.error), c.memory) << c.error.to_string();
}

// A peer's fatal alert, as the TLS library reports it, and none of the library's own failures:
// its malloc failure or internal error (reasons shared between its parts, with flag bits) are
// not taken for the server's word.
TEST(ErrorKinds, OnlyAPeersAlertIsTakenForOne) {
  // OpenSSL numbers the reason for a received alert as 1000 plus the alert's number, so a bad
  // record MAC, alert 20, is reason 1020. The reason alone is not enough: the same reason packed
  // with the EVP library has to be refused. The wrong version row is an SSL error found on this
  // side, and 0 means no error.
  const struct {
    unsigned long code;
    bool alert;
  } cases[] = {
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_BAD_RECORD_MAC), true},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_INTERNAL_ERROR), true},
      {ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE), false},
      {ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR), false},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), false},
      {ERR_PACK(ERR_LIB_EVP, 0, SSL_R_SSLV3_ALERT_BAD_RECORD_MAC), false},
      {0, false},
  };
  // Prints the packed code in hexadecimal on failure, which makes its library and reason bits
  // easier to pick out.
  for (const auto& c : cases) EXPECT_EQ(common::is_received_alert(c.code), c.alert) << std::hex << c.code;
}


}  // namespace
}  // namespace quotarch::error
