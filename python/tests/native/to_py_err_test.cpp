// Every row of the error-to-exception mapping: the class chosen and the exact message.

#include "errors/to_py_err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "auth/known_secrets.h"

namespace quotarch::python {
namespace {

using error::AuthErrorKind;
using error::GrpcStatusKind;
using error::StrevoErrorKind;
using error::TransportErrorKind;
using flatfiles::FlatFilesUnavailableReason;
using C = PyErrClass;

// One case of the mapping: name only labels a failure, while text is the whole message, compared
// exactly.
struct Row {
  const char* name;
  Error error;
  PyErrClass cls;
  std::string text;
};

// Within one error variant the kind can change the class. An auth error is an AuthenticationError
// for ServerError, but a NetworkError or TimeoutError when the kind says so, and its text keeps
// the "Authentication error" prefix in each case. STREVO errors split the same way, with
// ProtocolError giving StreamError and TooManyRequests giving RateLimitError.
std::vector<Row> rows() {
  // The message is not always the bare detail. The decompress, decode and config rows carry it
  // twice, once in the parentheses and once after the colon. The io row shows its number (ENOENT
  // is 2), while the http and tls rows drop theirs, 7 and 1.
  std::vector<Row> out = {
      {"transport", Error::transport(TransportErrorKind::ConnectionClosed, "peer went away"),
       C::NetworkError, "transport error (connection_closed): peer went away"},
      {"transport_decoder", Error::transport(TransportErrorKind::DecoderPoisoned, "x"),
       C::NetworkError, "transport error (decoder_poisoned): x"},
      {"decompress", Error::decompress_zstd("bad frame"), C::SchemaMismatchError,
       "decompression failed (zstd: bad frame): bad frame"},
      {"decode", Error::decode_codec("bad"), C::SchemaMismatchError,
       "decode failed (codec: bad): bad"},
      {"no_data", Error::no_data(), C::NoDataFoundError, "No data returned"},
      {"auth_invalid", Error::auth(AuthErrorKind::InvalidCredentials, "bad password"),
       C::InvalidCredentialsError, "Authentication error (InvalidCredentials): bad password"},
      {"auth_network", Error::auth(AuthErrorKind::NetworkError, "m"), C::NetworkError,
       "Authentication error (NetworkError): m"},
      {"auth_server", Error::auth(AuthErrorKind::ServerError, "m"), C::AuthenticationError,
       "Authentication error (ServerError): m"},
      {"auth_timeout", Error::auth(AuthErrorKind::Timeout, "m"), C::TimeoutError,
       "Authentication error (Timeout): m"},
      {"strevo_refused", Error::strevo(StrevoErrorKind::ConnectionRefused, "m"), C::NetworkError,
       "STREVO error (ConnectionRefused): m"},
      {"strevo_timeout", Error::strevo(StrevoErrorKind::Timeout, "m"), C::TimeoutError,
       "STREVO error (Timeout): m"},
      {"strevo_protocol", Error::strevo(StrevoErrorKind::ProtocolError, "m"), C::StreamError,
       "STREVO error (ProtocolError): m"},
      {"strevo_disconnected", Error::strevo(StrevoErrorKind::Disconnected, "m"), C::NetworkError,
       "STREVO error (Disconnected): m"},
      {"strevo_too_many", Error::strevo(StrevoErrorKind::TooManyRequests, "m"),
       C::RateLimitError, "STREVO error (TooManyRequests): m"},
      {"config", Error::config_internal("oops"), C::VantrelError,
       "configuration error (internal: oops): oops"},
      {"http", Error::http({7, "Couldn't connect to server"}), C::NetworkError,
       "HTTP error: Couldn't connect to server"},
      {"io", Error::io(std::error_code(ENOENT, std::generic_category())), C::NetworkError,
       "IO error: No such file or directory (os error 2)"},
      {"tls", Error::tls({1, "certificate verify failed"}), C::NetworkError,
       "TLS error: certificate verify failed"},
      {"timeout", Error::timeout(5000), C::TimeoutError,
       "Request deadline exceeded after 5000 ms"},
      {"flatfiles", Error::flat_files_unavailable({FlatFilesUnavailableReason::RequestRejected{auth::known_secrets::screened("no", false)}}),
       C::VantrelError, "FLATFILES unavailable: FLAT_FILE request rejected: no"},
      {"partial_reconnect", Error::partial_reconnect({}), C::VantrelError,
       "partial reconnect: 0 subscription(s) failed to restore"},
      {"out_of_memory", Error::out_of_memory(), C::MemoryError, "out of memory"},
  };
  // Every gRPC status code, in code order.
  const std::vector<std::pair<const char*, PyErrClass>> grpc = {
      {"Ok", C::VantrelError},
      {"Cancelled", C::VantrelError},
      {"Unknown", C::VantrelError},
      {"InvalidArgument", C::VantrelError},
      {"DeadlineExceeded", C::TimeoutError},
      {"NotFound", C::NoDataFoundError},
      {"AlreadyExists", C::VantrelError},
      {"PermissionDenied", C::SubscriptionError},
      {"ResourceExhausted", C::RateLimitError},
      {"FailedPrecondition", C::VantrelError},
      {"Aborted", C::VantrelError},
      {"OutOfRange", C::VantrelError},
      {"Unimplemented", C::VantrelError},
      {"Internal", C::VantrelError},
      {"Unavailable", C::NetworkError},
      {"DataLoss", C::VantrelError},
      {"Unauthenticated", C::AuthenticationError},
  };
  // The index is cast to the status kind, so the position in the table is the code, from 0 for Ok
  // to 16 for Unauthenticated. Index 4, for example, must give TimeoutError with "gRPC status
  // DeadlineExceeded: server says". An entry out of place would pair every code it shifts with the
  // wrong name and class.
  for (std::size_t code = 0; code < grpc.size(); ++code) {
    out.push_back({grpc[code].first,
                   Error::grpc(static_cast<GrpcStatusKind>(code), "server says"),
                   grpc[code].second,
                   std::string("gRPC status ") + grpc[code].first + ": server says"});
  }
  return out;
}

TEST(ToPyErr, EveryVariantAndKindPicksItsClassAndKeepsTheDisplayText) {
  // The loop keeps the returned vector alive until it ends, so the references into it stay valid.
  for (auto& row : rows()) {
    const PyErrSpec spec = to_py_err(row.error);
    // Neither check is fatal, so one run reports every row that differs, each by its name.
    EXPECT_EQ(spec.cls, row.cls) << row.name;
    EXPECT_EQ(spec.message, row.text) << row.name;
  }
}

TEST(ToPyErr, ClassTableIsTheHierarchy) {
  // Each entry is a class name with its direct base, in the order of the enum values, since the
  // loop below casts the index to the class. The root names itself as its base.
  // InvalidCredentialsError is the one entry two levels down, under AuthenticationError.
  // MemoryError, which the out_of_memory row picks, has no entry here.
  const std::vector<std::pair<const char*, PyErrClass>> expected = {
      {"VantrelError", C::VantrelError},          {"AuthenticationError", C::VantrelError},
      {"InvalidCredentialsError", C::AuthenticationError},
      {"SubscriptionError", C::VantrelError},     {"RateLimitError", C::VantrelError},
      {"SchemaMismatchError", C::VantrelError},   {"NetworkError", C::VantrelError},
      {"TimeoutError", C::VantrelError},          {"NoDataFoundError", C::VantrelError},
      {"StreamError", C::VantrelError},
  };
  // Fatal, because the loop indexes the table up to kPyErrClassCount and would run past its end if
  // the count were larger. A class added to the count therefore needs its entry here as well.
  ASSERT_EQ(expected.size(), kPyErrClassCount);
  for (std::size_t i = 0; i < kPyErrClassCount; ++i) {
    const auto c = static_cast<PyErrClass>(i);
    EXPECT_EQ(class_name(c), expected[i].first);
    EXPECT_EQ(base_of(c), expected[i].second) << expected[i].first;
  }
}

}  // namespace
}  // namespace quotarch::python
