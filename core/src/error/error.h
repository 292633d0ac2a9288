#pragma once

// The one error value of the core library. Every fallible core operation returns
// Result<T>: its value or an Error. Nothing throws across the core's API; the Python binding
// turns an Error into an exception in one place, using `to_string()` as the message.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error/kinds.h"
#include "error/message.h"
#include "error/server_text.h"
#include "flatfiles/types.h"
#include "strevo/protocol/contract.h"
#include "strevo/protocol/subscription.h"
#include "vexa/error/expected.h"

namespace vexa::error {
class Error;
}

namespace quotarch::error {

// A failure of the HTTPS client: the library's code and its own text.
struct HttpError {
  int code = 0;
  Message message;
};

// A failure of the TLS client: the library's code and its own text.
struct TlsError {
  unsigned long code = 0;
  Message message;
};

// An operating-system I/O error. Its text is `detail` when one is given, else the system's
// message for `code` with "(os error N)".
struct IoError {
  std::error_code code;
  Message detail;
};

// Whether a library's own code says that memory ran out: ENOMEM from the system, or OpenSSL's
// malloc failure (an error code of its category, or a TLS error's code). Texts are not read.
bool says_out_of_memory(const std::error_code& code) noexcept;
bool says_out_of_memory(unsigned long openssl_code) noexcept;

std::string to_string(const HttpError& e);
std::string to_string(const TlsError& e);
std::string to_string(const IoError& e);
// The system's message for the errno value `err`, with "(os error N)": an IoError's text.
error::Message os_error_text(int err);
std::string debug_string(const HttpError& e);
std::string debug_string(const TlsError& e);
std::string debug_string(const IoError& e);

class Error;

// Conversions of component errors into the core error; `Error::from(e)` picks the one for
// `e`. A component adds the overload for its own error type next to that type (found by
// argument-dependent lookup), e.g. `Error to_error(grpc::ChannelError e)`.
//
// The shared library's error: its Config text becomes config_invalid("vexa", text), its I/O
// error becomes Io, anything else config_invalid("vexa", its display text).
Error to_error(const vexa::error::Error& e);
// An operating-system error.
Error to_error(std::error_code code);
// A gRPC status (code and message as read from the trailers): Grpc with the code's kind,
// codes outside 0..=16 reading as Unknown.
Error grpc_status_error(std::int64_t code, const ServerText& message);

class Error {
 public:
  struct Transport {
    TransportErrorKind kind;
    Message message;
  };
  struct Grpc {
    GrpcStatusKind kind;
    Message message;
  };
  struct Decompress {
    DecompressErrorKind kind;
    Message message;
  };
  struct Decode {
    DecodeErrorKind kind;
    Message message;
  };
  struct NoData {};
  struct Auth {
    AuthErrorKind kind;
    Message message;
  };
  struct Strevo {
    StrevoErrorKind kind;
    Message message;
  };
  struct Config {
    ConfigErrorKind kind;
    Message message;
  };
  struct Http {
    HttpError error;
  };
  struct Io {
    IoError error;
  };
  struct Tls {
    TlsError error;
  };
  struct Timeout {
    std::uint64_t duration_ms;
  };
  struct FlatFilesUnavailable {
    flatfiles::FlatFilesUnavailableReason reason;
  };
  using FailedSubscription =
      std::pair<strevo::protocol::SubscriptionKind, strevo::protocol::Contract>;
  struct PartialReconnect {
    std::vector<FailedSubscription> failed;
  };
  // Memory could not be had for the work (an allocation failed). It carries nothing, so that
  // making and showing it needs no memory of its own.
  struct OutOfMemory {};

  // Fifteen alternatives, in this order; the order is part of the type (index()).
  using Variant =
      std::variant<Transport, Grpc, Decompress, Decode, NoData, Auth, Strevo, Config, Http, Io, Tls,
                   Timeout, FlatFilesUnavailable, PartialReconnect, OutOfMemory>;

  Error(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from the variant
  template <class Alt>
  requires(!std::is_same_v<std::remove_cvref_t<Alt>, Variant> &&
           !std::is_same_v<std::remove_cvref_t<Alt>, Error> &&
           std::is_constructible_v<Variant, Alt&&>) Error(Alt&& alt)
      : v_(std::forward<Alt>(alt)) {}  // NOLINT: implicit from any alternative

  // The core error of a component's error (see to_error).
  template <class Source>
  static Error from(Source&& source) {
    return to_error(std::forward<Source>(source));
  }

  // Kinded errors whose parts the caller chooses. Every text is an error::Message: a literal,
  // a screened ServerText, an `ours(...)` text of the client's, or a braced list of these and
  // integers (error/message.h).
  static Error transport(TransportErrorKind kind, Message message);
  static Error grpc(GrpcStatusKind kind, Message message);
  static Error auth(AuthErrorKind kind, Message message);
  static Error strevo(StrevoErrorKind kind, Message message);
  static Error no_data();
  static Error http(HttpError e);
  static Error io(std::error_code code, Message detail = {});
  static Error tls(TlsError e);
  static Error timeout(std::uint64_t duration_ms);
  static Error flat_files_unavailable(flatfiles::FlatFilesUnavailableReason reason);
  static Error partial_reconnect(std::vector<FailedSubscription> failed);
  // OutOfMemory: "out of memory". Allocates nothing.
  static Error out_of_memory() noexcept;

  // Kinded errors whose message repeats the kind's text.
  // Config/InvalidValue; message "{key}: {message}".
  static Error config_invalid(Message key, Message message);
  // Config/MissingField; message "missing required field: {key}".
  static Error config_missing(Message key);
  // Config/Internal; message = text.
  static Error config_internal(Message text);
  // Config/OutOfRange; message "{key}: value {value} outside range [{min}, {max}]".
  static Error config_out_of_range(Message key, std::int64_t value, std::int64_t min,
                                   std::int64_t max);
  // Config/Io; message = text.
  static Error config_io(Message text);
  // Decode/Codec; message = text.
  static Error decode_codec(Message text);
  // Decode/Protobuf; message = text.
  static Error decode_protobuf(Message text);
  static Error decode_truncated_row(std::size_t row_idx, std::size_t expected_columns,
                                    std::size_t actual_columns);
  static Error decode_column_type_mismatch(std::size_t row_idx, Message column_name,
                                           Message expected, Message actual);
  // Decompress/Zstd; message = the decompressor's text.
  static Error decompress_zstd(Message text);
  static Error decompress_unknown_algorithm(std::int32_t algo);
  static Error decompress_message_too_large(std::size_t size, std::size_t max);

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  std::size_t index() const noexcept { return v_.index(); }
  template <class Alt>
  bool is() const noexcept {
    return std::holds_alternative<Alt>(v_);
  }
  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&v_);
  }

  // The display text, e.g. "gRPC status NotFound: no data".
  std::string to_string() const;
  // The debug form, e.g. Grpc { kind: NotFound, message: "no data" }.
  std::string debug_string() const;

 private:
  Variant v_;
};

// Whether the error says that memory ran out: OutOfMemory, or an I/O or TLS error whose code says
// so (says_out_of_memory above).
bool says_out_of_memory(const Error& e) noexcept;

inline std::string to_string(const Error& e) {
  return e.to_string();
}
inline std::string debug_string(const Error& e) {
  return e.debug_string();
}

template <class T>
using Result = vexa::Expected<T, Error>;

}  // namespace quotarch::error

namespace quotarch {
using error::Error;
using error::Result;
}  // namespace quotarch
