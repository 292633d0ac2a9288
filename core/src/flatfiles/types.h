#pragma once

// Why a flat-file download could not be served.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quotarch::flatfiles {

struct FlatFilesUnavailableReason {
  // The login was refused; the disconnect reason exactly as the server sent it.
  struct AuthRejected {
    std::uint16_t reason;
  };
  // The server refused the request with this text.
  struct Rejected {
    std::string message;
  };
  // The data stream ended early, after this many bytes.
  struct StreamTruncated {
    std::size_t bytes;
  };
  using Variant = std::variant<AuthRejected, Rejected, StreamTruncated>;
  Variant value;
};

// "HADRIM auth rejected (RemoveReason ord=7)", "FLAT_FILE request rejected: ...",
// "stream truncated after 42 bytes".
std::string to_string(const FlatFilesUnavailableReason& reason);
// AuthRejected(7), Rejected("..."), StreamTruncated(42).
std::string debug_string(const FlatFilesUnavailableReason& reason);

}  // namespace quotarch::flatfiles
