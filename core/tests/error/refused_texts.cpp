// Compiled by the error_door tests (core/CMakeLists.txt, tests/error/refused_texts.py), never
// linked. With TEXT a string literal the file compiles; with TEXT a std::string, a string_view,
// a const char* or a static char array filled at run time, every line marked "refused" is an
// error: no Error factory, alternative or log field takes a text that is not a literal, a
// screened ServerText or a door text.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "error/error.h"
#include "observability/log.h"
#include "rest/error.h"

#if defined(TEXT_STRING)
#define TEXT std::string("x")
#elif defined(TEXT_VIEW)
#define TEXT std::string_view("x")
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
  const log::Value field = TEXT;                             // refused
  log::info("t", "m", {{"f", TEXT}});                        // refused
  (void)field;
}

}  // namespace
