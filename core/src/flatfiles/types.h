#pragma once

// Why a flat-file download could not be served.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "error/server_text.h"

namespace quotarch::flatfiles {

struct FlatFilesUnavailableReason {
  // The login was refused; the disconnect reason exactly as the server sent it.
  struct AuthRejected {
    std::uint16_t reason_code;
  };
  // The server refused the request with this text.
  struct RequestRejected {
    error::ServerText server_message;
  };
  // The data stream ended early, after this many chunk bytes had been written.
  struct StreamTruncated {
    std::uint64_t bytes_received;
  };
  using Variant = std::variant<AuthRejected, RequestRejected, StreamTruncated>;
  Variant value;
};

// "HADRIM auth rejected (RemoveReason ord=7)", "FLAT_FILE request rejected: ...",
// "stream truncated after 42 bytes".
std::string to_string(const FlatFilesUnavailableReason& reason);
// AuthRejected { reason_code: 7 }, RequestRejected { server_message: "..." },
// StreamTruncated { bytes_received: 42 }.
std::string debug_string(const FlatFilesUnavailableReason& reason);

}  // namespace quotarch::flatfiles
