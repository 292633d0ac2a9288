// Compiled by the error_door tests (core/CMakeLists.txt, tests/error/refused_texts.py), never
// linked. With TEXT a string literal the file compiles; with TEXT a std::string, a string_view,
// a const char* or a static char array filled at run time, every line marked "refused" is an
// error: no Error factory, alternative, component error, log target, message or field takes a
// text that is not a literal, a screened ServerText or a door text. With KEPT, every line marked
// "kept" is an error: nothing that borrows a text (a log value, field or text, a message part)
// keeps one that a temporary owns past its statement.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "error/error.h"
#include "grpc/channel_error.h"
#include "hadrim/decode/error.h"
#include "observability/log.h"
#include "rest/error.h"
#include "vexa/error/error.h"

#if defined(TEXT_STRING)
#define TEXT std::string("x")
#elif defined(TEXT_VIEW)
// Read at run time (a log target takes a constant view, as of a module's literal name).
std::string_view text_view = "x";
#define TEXT text_view
#elif defined(TEXT_POINTER)
const char* text_pointer = "x";
#define TEXT text_pointer
#elif defined(TEXT_STATIC_ARRAY)
static char text_array[8] = "x";  // its address is a constant; its bytes are not
#define TEXT text_array
#else
#define TEXT "x"
#endif

namespace {

using quotarch::Error;
namespace error = quotarch::error;
namespace log = quotarch::observability::log;
using quotarch::rest::RestError;
using quotarch::grpc::channel::ChannelError;
namespace decode = quotarch::hadrim::decode::error;
namespace grpc = quotarch::grpc;

[[maybe_unused]] void sites() {
  const auto t = error::TransportErrorKind::Tcp;
  const auto g = error::GrpcStatusKind::Internal;
  const auto a = error::AuthErrorKind::ServerError;
  const auto s = error::StrevoErrorKind::ProtocolError;
  const std::error_code ec;
  (void)Error::transport(t, TEXT);                           // refused
  (void)Error::grpc(g, TEXT);                                // refused
  (void)Error::auth(a, TEXT);                                // refused
  (void)Error::strevo(s, TEXT);                              // refused
  (void)Error::io(ec, TEXT);                                 // refused
  (void)Error::config_invalid(TEXT, "m");                    // refused
  (void)Error::config_invalid("k", TEXT);                    // refused
  (void)Error::config_missing(TEXT);                         // refused
  (void)Error::config_internal(TEXT);                        // refused
  (void)Error::config_out_of_range(TEXT, 1, 0, 0);           // refused
  (void)Error::config_io(TEXT);                              // refused
  (void)Error::decode_codec(TEXT);                           // refused
  (void)Error::decode_protobuf(TEXT);                        // refused
  (void)Error::decode_column_type_mismatch(0, TEXT, "", "");  // refused
  (void)Error::decode_column_type_mismatch(0, "", TEXT, "");  // refused
  (void)Error::decode_column_type_mismatch(0, "", "", TEXT);  // refused
  (void)Error::decompress_zstd(TEXT);                        // refused
  (void)Error::http({0, TEXT});                              // refused
  (void)Error::tls({0, TEXT});                               // refused
  (void)Error(Error::Transport{t, TEXT});                    // refused
  (void)Error(Error::Grpc{g, TEXT});                         // refused
  (void)Error(Error::Auth{a, TEXT});                         // refused
  (void)Error(Error::Strevo{s, TEXT});                       // refused
  (void)Error(Error::Io{{ec, TEXT}});                        // refused
  (void)error::ConfigErrorKind::InvalidValue{"k", TEXT};     // refused
  (void)error::DecodeErrorKind::Codec{TEXT};                 // refused
  (void)error::Message{"lead ", TEXT};                       // refused
  (void)RestError(RestError::Transport{TEXT});               // refused
  (void)RestError(RestError::Http{500, TEXT});               // refused
  (void)RestError::decode(0, TEXT);                          // refused
  (void)RestError(RestError::MissingColumn{TEXT, {}});       // refused
  (void)vexa::error::Error::config(TEXT);                    // refused
  (void)vexa::error::Error::fit_decode(TEXT);                // refused
  (void)vexa::error::Error(vexa::error::Conversion{TEXT});   // refused
  (void)vexa::error::Message{"lead ", TEXT};                 // refused
  (void)ChannelError(ChannelError::H2Stream{TEXT});          // refused
  (void)ChannelError(ChannelError::H2Handshake{TEXT});       // refused
  (void)ChannelError(ChannelError::ConnectionClosed{TEXT});  // refused
  (void)ChannelError(ChannelError::Tcp{TEXT, 1, {}});        // refused
  (void)ChannelError(ChannelError::Tls{TEXT, {}});           // refused
  (void)ChannelError(ChannelError::InvalidPath{TEXT, "m"});  // refused
  (void)grpc::codec::CodecError{grpc::codec::CodecError::Decode{TEXT}};  // refused
  (void)decode::DecodeError(decode::TypeMismatch{0, TEXT, "Text"});      // refused
  (void)decode::DecodeError(decode::TypeMismatch{0, "Number", TEXT});    // refused
  (void)decode::DecodeError(decode::MissingColumn{TEXT, 1, ""});         // refused
  (void)decode::DecodeError(decode::UnknownEnumVariant{TEXT, ""});       // refused
  const log::Value field = TEXT;                             // refused
  log::info("t", "m", {{"f", TEXT}});                        // refused
  log::info("t", "m", {{TEXT, 1}});                          // refused
  log::info("t", TEXT);                                      // refused
  log::info(TEXT, "m");                                      // refused
  log::emit(log::Level::Warn, "t", TEXT);                    // refused
  (void)log::enabled(TEXT, log::Level::Warn);                // refused
  (void)field;
}

#if defined(TEXT_KEPT)
error::ServerText screened_elsewhere();

[[maybe_unused]] void kept() {
  const std::string s = "x";
  const log::Value a = error::ours(std::string(s));                // kept
  const log::Value b = error::Message{"lead ", 1};                 // kept
  const log::Value c = screened_elsewhere();                       // kept
  const log::Field d{"f", error::ours(std::string(s))};            // kept
  const log::Text e = error::Message{"lead ", 1};                  // kept
  const log::Text f = error::ours(std::string(s));                 // kept
  const log::Text g = screened_elsewhere();                        // kept
  const auto h = error::ours(error::Message{"lead ", 1});          // kept
  const error::MessagePart part = error::ours(std::string(s));
  (void)error::Message{part};                                      // kept
  (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g, (void)h;
}
#endif

}  // namespace
