#pragma once

// The kinds carried by the kinded variants of the core error, with their text forms:
// `to_string` gives the display form, `debug_string` the debug form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/message.h"

namespace quotarch::error {

// Cause of a transport failure. Display: snake_case label; debug: member name.
enum class TransportErrorKind : std::uint8_t {
  Tcp = 0,
  Tls = 1,
  InvalidServerName = 2,
  H2Handshake = 3,
  H2Stream = 4,
  ConnectionClosed = 5,
  UnexpectedHttpStatus = 6,
  EmptyResponse = 7,
  InvalidPath = 8,
  Codec = 9,
  DecoderPoisoned = 10,
  DecoderReplyDropped = 11,
};

// The standard gRPC status codes, by value. Display and debug: member name.
enum class GrpcStatusKind : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Failures of the login. Display and debug: member name.
enum class AuthErrorKind : std::uint8_t {
  InvalidCredentials = 0,
  NetworkError = 1,
  ServerError = 2,
  Timeout = 3,
};

// Failures of the streaming client. Display and debug: member name.
enum class StrevoErrorKind : std::uint8_t {
  ConnectionRefused = 0,
  Timeout = 1,
  ProtocolError = 2,
  Disconnected = 3,
  TooManyRequests = 4,
};

// A configuration or argument problem, usually naming the key at fault.
struct ConfigErrorKind {
  struct OutOfRange {
    Message field;
    std::int64_t value;
    std::int64_t min;
    std::int64_t max;
  };
  struct MissingField {
    Message key;
  };
  struct InvalidValue {
    Message field;
    Message message;
  };
  struct Io {
    Message text;
  };
  struct TomlParse {
    Message text;
  };
  struct Internal {
    Message text;
  };
  using Variant = std::variant<OutOfRange, MissingField, InvalidValue, Io, TomlParse, Internal>;
  Variant value;
};

// A response or file body that could not be turned into rows.
struct DecodeErrorKind {
  struct TruncatedRow {
    std::size_t row_idx;
    std::size_t expected_columns;
    std::size_t actual_columns;
  };
  struct ColumnTypeMismatch {
    std::size_t row_idx;
    Message column_name;
    Message expected;
    Message actual;
  };
  struct Protobuf {
    Message text;
  };
  struct Codec {
    Message text;
  };
  struct Arrow {
    Message text;
  };
  using Variant = std::variant<TruncatedRow, ColumnTypeMismatch, Protobuf, Codec, Arrow>;
  Variant value;
};

// A compressed response chunk that could not be expanded.
struct DecompressErrorKind {
  struct Zstd {
    Message text;
  };
  struct UnknownAlgorithm {
    std::int32_t algo;
  };
  struct MessageTooLarge {
    std::size_t size;
    std::size_t max;
  };
  using Variant = std::variant<Zstd, UnknownAlgorithm, MessageTooLarge>;
  Variant value;
};

std::string_view to_string(TransportErrorKind kind) noexcept;
std::string_view to_string(GrpcStatusKind kind) noexcept;
std::string_view to_string(AuthErrorKind kind) noexcept;
std::string_view to_string(StrevoErrorKind kind) noexcept;
std::string to_string(const ConfigErrorKind& kind);
std::string to_string(const DecodeErrorKind& kind);
std::string to_string(const DecompressErrorKind& kind);

std::string_view debug_name(TransportErrorKind kind) noexcept;
std::string_view debug_name(GrpcStatusKind kind) noexcept;
std::string_view debug_name(AuthErrorKind kind) noexcept;
std::string_view debug_name(StrevoErrorKind kind) noexcept;
std::string debug_string(const ConfigErrorKind& kind);
std::string debug_string(const DecodeErrorKind& kind);
std::string debug_string(const DecompressErrorKind& kind);

// The gRPC status kind of a wire status code; codes outside 0..=16 read as Unknown.
GrpcStatusKind grpc_status_kind_from_code(std::int64_t code) noexcept;

}  // namespace quotarch::error
