/*
 * Chooses the Python exception class for a core error and pairs it with the error's text.
 * `class_of` inspects the error's variant: gRPC, authentication and STREVO errors carry a kind
 * that is looked up in a table, and the others map to a class directly. `class_name` and `base_of`
 * read the class table, from which the Python hierarchy is built. The tables are indexed by
 * enumerator value, so their rows must stay in the order of the enumerators.
 */
#include "errors/to_py_err.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

namespace quotarch::python {
namespace {

using error::AuthErrorKind;
using error::GrpcStatusKind;
using error::StrevoErrorKind;
using C = PyErrClass;

struct ClassInfo {
  std::string_view name;
  // `VantrelError` names itself as base to mark the root; `exception_class` tests for it before
  // asking for a base, otherwise its recursion would not end.
  PyErrClass base;
};

constexpr std::array<ClassInfo, kPyErrClassCount> kClasses{{
    {"VantrelError", C::VantrelError},
    {"AuthenticationError", C::VantrelError},
    {"InvalidCredentialsError", C::AuthenticationError},
    {"SubscriptionError", C::VantrelError},
    {"RateLimitError", C::VantrelError},
    {"SchemaMismatchError", C::VantrelError},
    {"NetworkError", C::VantrelError},
    {"TimeoutError", C::VantrelError},
    {"NoDataFoundError", C::VantrelError},
    {"StreamError", C::VantrelError},
}};

// By status code 0..=16.
constexpr std::array<PyErrClass, 17> kGrpc{
    C::VantrelError,        // Ok
    C::VantrelError,        // Cancelled
    C::VantrelError,        // Unknown
    C::VantrelError,        // InvalidArgument
    C::TimeoutError,        // DeadlineExceeded
    C::NoDataFoundError,    // NotFound
    C::VantrelError,        // AlreadyExists
    C::SubscriptionError,   // PermissionDenied
    C::RateLimitError,      // ResourceExhausted
    C::VantrelError,        // FailedPrecondition
    C::VantrelError,        // Aborted
    C::VantrelError,        // OutOfRange
    C::VantrelError,        // Unimplemented
    C::VantrelError,        // Internal
    C::NetworkError,        // Unavailable
    C::VantrelError,        // DataLoss
    C::AuthenticationError  // Unauthenticated
};

// The kind selects the row by position: kind 1 is `NetworkError` and gives the class of the same
// name, while kind 2, `ServerError`, gives `AuthenticationError`.
constexpr std::array<PyErrClass, 4> kAuth{
    C::InvalidCredentialsError,  // InvalidCredentials
    C::NetworkError,             // NetworkError
    C::AuthenticationError,      // ServerError
    C::TimeoutError,             // Timeout
};

constexpr std::array<PyErrClass, 5> kStrevo{
    C::NetworkError,    // ConnectionRefused
    C::TimeoutError,    // Timeout
    C::StreamError,     // ProtocolError
    C::NetworkError,    // Disconnected
    C::RateLimitError,  // TooManyRequests
};

template <std::size_t N, class Kind>
PyErrClass by_kind(const std::array<PyErrClass, N>& table, Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A kind beyond the table falls back to the root class instead of reading past the end. For
  // gRPC, 4 gives `TimeoutError`, while 17 is outside the 17 rows and gives `VantrelError`. A
  // negative kind turns into a huge index and takes the same way.
  return i < N ? table[i] : C::VantrelError;
}

PyErrClass class_of(const Error& e) {
  // The final `else` accepts any alternative not named before it, so a new error type compiles
  // without a branch and is raised as `VantrelError` until it gets one.
  return std::visit(
      [](const auto& v) -> PyErrClass {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Error::Grpc>) {
          return by_kind(kGrpc, v.kind);
        } else if constexpr (std::is_same_v<V, Error::Auth>) {
          return by_kind(kAuth, v.kind);
        } else if constexpr (std::is_same_v<V, Error::Strevo>) {
          return by_kind(kStrevo, v.kind);
        } else if constexpr (std::is_same_v<V, Error::Io>) {
          // The library's own code says memory ran out (OpenSSL's malloc failure, ENOMEM).
          return error::says_out_of_memory(v.error.code) ? C::MemoryError : C::NetworkError;
        } else if constexpr (std::is_same_v<V, Error::Tls>) {
          return error::says_out_of_memory(v.error.code) ? C::MemoryError : C::NetworkError;
        } else if constexpr (std::is_same_v<V, Error::Transport> ||
                             std::is_same_v<V, Error::Http>) {
          return C::NetworkError;
        } else if constexpr (std::is_same_v<V, Error::Decompress> ||
                             std::is_same_v<V, Error::Decode>) {
          return C::SchemaMismatchError;
        } else if constexpr (std::is_same_v<V, Error::NoData>) {
          return C::NoDataFoundError;
        } else if constexpr (std::is_same_v<V, Error::Timeout>) {
          return C::TimeoutError;
        } else if constexpr (std::is_same_v<V, Error::OutOfMemory>) {
          // MemoryError lies outside the `VantrelError` hierarchy, so a handler for `VantrelError`
          // does not catch it.
          return C::MemoryError;
        } else {
          // Config, FlatFilesUnavailable, PartialReconnect.
          return C::VantrelError;
        }
      },
      e.variant());
}

}  // namespace

std::string_view class_name(PyErrClass c) noexcept {
  // MemoryError has no row in `kClasses`, so it must be handled before the index is taken;
  // `base_of` does the same and returns it unchanged.
  if (c == C::MemoryError) return "MemoryError";
  return kClasses[static_cast<std::size_t>(c)].name;
}

PyErrClass base_of(PyErrClass c) noexcept {
  if (c == C::MemoryError) return c;
  return kClasses[static_cast<std::size_t>(c)].base;
}

PyErrSpec to_py_err(Error error) {
  // Rendering the text allocates and can throw, which is why this function is not noexcept and
  // `raise` wraps the call in a try block.
  return PyErrSpec{class_of(error), error.to_string()};
}

}  // namespace quotarch::python
