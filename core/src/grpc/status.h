#pragma once

// The gRPC status of a call: the code and message carried by "grpc-status" and "grpc-message",
// normally in the trailers, or in the response head of a trailers-only response.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "error/error.h"
#include "error/server_text.h"
#include "grpc/headers.h"
#include "vexa/error/expected.h"

namespace quotarch::grpc::status {

// A "grpc-status" that cannot be read.
struct StatusParseError {
  struct Missing {};        // no "grpc-status" field
  struct StatusNotUtf8 {};  // a byte that is neither visible ASCII nor a tab
  struct StatusNotNumeric {
    error::ServerText value;  // the value as received, screened
  };
  std::variant<Missing, StatusNotUtf8, StatusNotNumeric> value;

  // "response trailers missing required `grpc-status`", "`grpc-status` trailer is not valid
  // UTF-8", "`grpc-status` trailer is not a base-10 integer: \"abc\"".
  error::Message to_string() const;
  // Missing, StatusNotUtf8, StatusNotNumeric { value: "abc" }.
  std::string debug_string() const;
};

struct Status {
  std::uint32_t code = 0;  // 0 is success; any received value is kept, standard or not
  error::ServerText message;  // percent-decoded, screened; empty when absent or unreadable

  // Reads the status from a response's trailers (or a trailers-only head). Only the first
  // "grpc-status" and "grpc-message" count. A message that cannot be decoded never fails the
  // status: it falls back to its undecoded text, or to nothing. The message is screened with
  // every "grpc-message" field as sent, each alone and all joined, so that no secret shows
  // that a server split across fields or encoded for a form.
  static vexa::Expected<Status, StatusParseError> from_trailers(
      std::span<const HeaderField> headers);

  bool ok() const noexcept { return code == 0; }
  // "grpc-status=5", or "grpc-status=14: unavailable" when there is a message.
  error::Message to_string() const;
  // Status { code: 5, message: "no data" }.
  std::string debug_string() const;
};

// Grpc with the code's kind (codes above 16 read as Unknown) and the message.
Error to_error(Status s);

}  // namespace quotarch::grpc::status
