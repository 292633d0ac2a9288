// Channel errors: every variant's display and debug text, the classification of HTTP/2 failures
// into a lost connection or a stream failure, and the conversion into the core error.

#include "grpc/channel_error.h"
#include "support/server_text.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quotarch::grpc::channel {

using quotarch::testing::server_text;
namespace {

using codec::CodecError;
using error::TransportErrorKind;

const std::error_code kRefused(ECONNREFUSED, std::generic_category());

struct TextCase {
  const char* name;
  ChannelError error;
  std::string display;
  std::string debug;
  // The core error it converts to: a transport kind, or nullopt for the two that do not.
  std::optional<TransportErrorKind> kind;
};

std::vector<TextCase> text_cases() {
  const error::IoError refused{kRefused, {}};
  const std::string refused_text = error::to_string(refused);
  const std::string refused_debug = error::debug_string(refused);
  const error::IoError cert{{}, "certificate verify failed"};
  return {
      {"tcp", ChannelError::Tcp{"h", 443, refused}, "tcp connect to h:443: " + refused_text,
       "Tcp { host: \"h\", port: 443, source: " + refused_debug + " }", TransportErrorKind::Tcp},
      {"tls", ChannelError::Tls{"hadrim.example", cert},
       "tls handshake to hadrim.example: certificate verify failed",
       "Tls { host: \"hadrim.example\", source: " + error::debug_string(cert) + " }",
       TransportErrorKind::Tls},
      {"invalid_server_name", ChannelError::InvalidServerName{"bad \"host\"\t"},
       "invalid server name \"bad \\\"host\\\"\\t\" for TLS",
       "InvalidServerName { host: \"bad \\\"host\\\"\\t\" }",
       TransportErrorKind::InvalidServerName},
      {"h2_handshake", ChannelError::H2Handshake{"connection closed by peer"},
       "h2 handshake: connection closed by peer", "H2Handshake(\"connection closed by peer\")",
       TransportErrorKind::H2Handshake},
      {"h2_stream", ChannelError::H2Stream{"stream reset by peer: CANCEL"},
       "h2 stream: stream reset by peer: CANCEL", "H2Stream(\"stream reset by peer: CANCEL\")",
       TransportErrorKind::H2Stream},
      {"invalid_path", ChannelError::InvalidPath{"/a b", "invalid uri character"},
       "invalid method path \"/a b\": invalid uri character",
       "InvalidPath { path: \"/a b\", message: \"invalid uri character\" }",
       TransportErrorKind::InvalidPath},
      {"codec_compression", ChannelError::Codec{CodecError{CodecError::CompressionUnsupported{}}},
       "codec: gRPC frame is marked compressed but the codec only accepts identity-encoded frames",
       "Codec(CompressionUnsupported)", TransportErrorKind::Codec},
      {"codec_flag", ChannelError::Codec{CodecError{CodecError::InvalidCompressedFlag{2}}},
       "codec: gRPC frame has invalid compressed flag byte 0x02 (expected 0 or 1)",
       "Codec(InvalidCompressedFlag(2))", TransportErrorKind::Codec},
      {"codec_too_large",
       ChannelError::Codec{CodecError{CodecError::FrameTooLarge{4194305, 4194304}}},
       "codec: gRPC frame length 4194305 exceeds max message size 4194304",
       "Codec(FrameTooLarge { length: 4194305, max: 4194304 })", TransportErrorKind::Codec},
      {"codec_decode",
       ChannelError::Codec{CodecError{CodecError::Decode{codec::kBodyClosedMidFrame}}},
       "codec: protobuf decode error: body closed mid-frame; accumulator non-empty",
       "Codec(Decode(\"body closed mid-frame; accumulator non-empty\"))",
       TransportErrorKind::Codec},
      {"codec_encode", ChannelError::Codec{CodecError{CodecError::Encode{"too big"}}},
       "codec: protobuf encode error: too big", "Codec(Encode(\"too big\"))",
       TransportErrorKind::Codec},
      {"status_parse_missing", ChannelError::StatusParse{{StatusParseError::Missing{}}},
       "status parse: response trailers missing required `grpc-status`", "StatusParse(Missing)",
       TransportErrorKind::Codec},
      {"status_parse_numeric",
       ChannelError::StatusParse{{StatusParseError::StatusNotNumeric{server_text("x")}}},
       "status parse: `grpc-status` trailer is not a base-10 integer: \"x\"",
       "StatusParse(StatusNotNumeric { value: \"x\" })", TransportErrorKind::Codec},
      {"rpc_without_message", ChannelError::Rpc{Status{5, server_text("")}}, "rpc failed: grpc-status=5",
       "Rpc { status: Status { code: 5, message: \"\" } }", std::nullopt},
      {"rpc_with_message", ChannelError::Rpc{Status{8, server_text("slow down")}},
       "rpc failed: grpc-status=8: slow down",
       "Rpc { status: Status { code: 8, message: \"slow down\" } }", std::nullopt},
      {"empty_response", ChannelError::EmptyResponse{}, "server returned no response body",
       "EmptyResponse", TransportErrorKind::EmptyResponse},
      {"unexpected_http_status", ChannelError::UnexpectedHttpStatus{503},
       "expected HTTP 200, got 503", "UnexpectedHttpStatus(503)",
       TransportErrorKind::UnexpectedHttpStatus},
      {"deadline", ChannelError::DeadlineExceeded{5000}, "rpc deadline 5000ms elapsed",
       "DeadlineExceeded { duration_ms: 5000 }", std::nullopt},
      {"connection_closed", ChannelError::ConnectionClosed{"connection closed by peer"},
       "h2 connection closed: connection closed by peer",
       "ConnectionClosed(\"connection closed by peer\")", TransportErrorKind::ConnectionClosed},
      {"empty_text_leaves_slot_empty", ChannelError::H2Handshake{""}, "h2 handshake: ",
       "H2Handshake(\"\")", TransportErrorKind::H2Handshake},
  };
}

TEST(ChannelErrorText, DisplayDebugAndTransportKind) {
  for (auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    if (!c.kind) continue;
    const Error e = to_error(c.error);
    const auto* t = e.get_if<Error::Transport>();
    ASSERT_NE(t, nullptr) << e.debug_string();
    EXPECT_EQ(t->kind, *c.kind);
    EXPECT_EQ(t->message, c.display);
  }
}

TEST(ChannelErrorToError, RpcAndDeadlineKeepWhatCallersNeed) {
  EXPECT_EQ(to_error(ChannelError::Rpc{Status{5, server_text("no data")}}).to_string(),
            "gRPC status NotFound: no data");
  EXPECT_EQ(to_error(ChannelError::Rpc{Status{17, server_text("odd")}}).to_string(), "gRPC status Unknown: odd");
  EXPECT_EQ(to_error(ChannelError::DeadlineExceeded{1500}).to_string(),
            "Request deadline exceeded after 1500 ms");
  EXPECT_EQ(to_error(ChannelError::StatusParse{{StatusParseError::Missing{}}}).to_string(),
            "transport error (codec): status parse: response trailers missing required "
            "`grpc-status`");
  // A handshake or a socket that ran out of memory by its own code says so; another failure of
  // the same step stays a transport error.
  const std::error_code nomem = std::make_error_code(std::errc::not_enough_memory);
  EXPECT_TRUE(to_error(ChannelError::Tls{"h", error::IoError{nomem, {}}}).is<Error::OutOfMemory>());
  EXPECT_TRUE(to_error(ChannelError::Tcp{"h", 1, error::IoError{nomem, {}}}).is<Error::OutOfMemory>());
  EXPECT_TRUE(to_error(ChannelError::Tls{"h", error::IoError{std::make_error_code(std::errc::io_error), {}}})
                  .is<Error::Transport>());
}

struct ClassifyCase {
  const char* name;
  H2Error error;
  bool connection_closed;
  std::string text;
};

TEST(ClassifyH2Error, ConnectionStatesAndStreamFailures) {
  const std::string refused_text = error::to_string(error::IoError{kRefused, {}});
  const std::vector<ClassifyCase> cases = {
      {"eof", H2Error::eof(), true, "connection closed by peer"},
      {"socket_error", H2Error::io_error(kRefused), true, "connection error: " + refused_text},
      {"goaway_received_no_error", H2Error::goaway(true, NGHTTP2_NO_ERROR, 7), true,
       "GOAWAY received: NO_ERROR (last stream id 7)"},
      {"goaway_received_protocol_error", H2Error::goaway(true, NGHTTP2_PROTOCOL_ERROR, 0), true,
       "GOAWAY received: PROTOCOL_ERROR (last stream id 0)"},
      {"goaway_sent", H2Error::goaway(false, NGHTTP2_ENHANCE_YOUR_CALM, 3), true,
       "GOAWAY sent: ENHANCE_YOUR_CALM (last stream id 3)"},
      {"rst_stream_from_peer", H2Error::stream_reset(true, NGHTTP2_REFUSED_STREAM), false,
       "stream reset by peer: REFUSED_STREAM"},
      {"protocol_error_on_one_stream", H2Error::stream_reset(false, NGHTTP2_PROTOCOL_ERROR), false,
       "stream reset: PROTOCOL_ERROR"},
      {"refused_above_goaway_last_stream",
       H2Error::stream_reset(true, NGHTTP2_REFUSED_STREAM, /*connection_down=*/true), true,
       "stream reset by peer: REFUSED_STREAM"},
      {"stream_closed_after_drop", H2Error::library(NGHTTP2_ERR_STREAM_CLOSED, true), true,
       nghttp2_strerror(NGHTTP2_ERR_STREAM_CLOSED)},
      {"stream_closing_after_drop", H2Error::library(NGHTTP2_ERR_STREAM_CLOSING, true), true,
       nghttp2_strerror(NGHTTP2_ERR_STREAM_CLOSING)},
      {"invalid_state_after_drop", H2Error::library(NGHTTP2_ERR_INVALID_STREAM_STATE, true), true,
       nghttp2_strerror(NGHTTP2_ERR_INVALID_STREAM_STATE)},
      {"session_closing", H2Error::library(NGHTTP2_ERR_SESSION_CLOSING, false), true,
       nghttp2_strerror(NGHTTP2_ERR_SESSION_CLOSING)},
      {"stream_ids_used_up", H2Error::library(NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE, false), true,
       nghttp2_strerror(NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE)},
      {"fatal_library_error", H2Error::library(NGHTTP2_ERR_CALLBACK_FAILURE, false), true,
       nghttp2_strerror(NGHTTP2_ERR_CALLBACK_FAILURE)},
      {"stream_closed_on_live_connection", H2Error::library(NGHTTP2_ERR_STREAM_CLOSED, false),
       false, nghttp2_strerror(NGHTTP2_ERR_STREAM_CLOSED)},
      {"invalid_argument", H2Error::library(NGHTTP2_ERR_INVALID_ARGUMENT, false), false,
       nghttp2_strerror(NGHTTP2_ERR_INVALID_ARGUMENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelError by_ref = classify_h2_error_ref(c.error);
    H2Error owned = c.error;
    const ChannelError taken = classify_h2_error(std::move(owned));
    EXPECT_EQ(by_ref.debug_string(), taken.debug_string());
    if (c.connection_closed) {
      ASSERT_TRUE(by_ref.is<ChannelError::ConnectionClosed>()) << by_ref.debug_string();
      EXPECT_EQ(by_ref.get_if<ChannelError::ConnectionClosed>()->message, c.text);
    } else {
      ASSERT_TRUE(by_ref.is<ChannelError::H2Stream>()) << by_ref.debug_string();
      EXPECT_EQ(by_ref.get_if<ChannelError::H2Stream>()->message, c.text);
    }
  }
}

}  // namespace
}  // namespace quotarch::grpc::channel
