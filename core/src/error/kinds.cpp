/*
 * Turns the error kinds into text and maps gRPC status numbers to their kind. Kinds that are plain
 * enums index a constant table by their numeric value, so the order of each table must match its
 * enum. Kinds that carry data hold a variant, and a visitor prints the stored alternative. These
 * have a display form, a readable phrase that also serves as message text, and a debug form that
 * shows the alternative's name with its fields or quoted text.
 */
#include "error/kinds.h"

#include <array>

#include "error/text.h"

namespace quotarch::error {

namespace {

// Transport kinds need two spellings, one for the display text and one for the debug form; the
// other enums make do with one.
struct Names {
  std::string_view display;
  std::string_view debug;
};

// Row i belongs to the enumerator with value i, so a new kind needs its row at the matching place
// and a larger array size. Too many rows fail to compile, but too few would leave empty names at
// the end without any error.
constexpr std::array<Names, 12> kTransportNames{{
    {"tcp", "Tcp"},
    {"tls", "Tls"},
    {"invalid_server_name", "InvalidServerName"},
    {"h2_handshake", "H2Handshake"},
    {"h2_stream", "H2Stream"},
    {"connection_closed", "ConnectionClosed"},
    {"unexpected_http_status", "UnexpectedHttpStatus"},
    {"empty_response", "EmptyResponse"},
    {"invalid_path", "InvalidPath"},
    {"codec", "Codec"},
    {"decoder_poisoned", "DecoderPoisoned"},
    {"decoder_reply_dropped", "DecoderReplyDropped"},
}};

// The position is the gRPC status code: NotFound is at 5, Unauthenticated at 16. Reordering the
// entries would mislabel statuses that come in as numbers.
constexpr std::array<std::string_view, 17> kGrpcNames{
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Used for both the display and the debug form, so changing an entry changes both.
constexpr std::array<std::string_view, 4> kAuthNames{"InvalidCredentials", "NetworkError",
                                                     "ServerError", "Timeout"};

constexpr std::array<std::string_view, 5> kStrevoNames{
    "ConnectionRefused", "Timeout", "ProtocolError", "Disconnected", "TooManyRequests"};

// Looks up an enum's name by its value; values outside the table (only reachable by casting)
// get a visible placeholder rather than undefined behaviour.
template <class Table, class Enum>
auto name_of(const Table& table, Enum value) {
  // The unsigned index lets one comparison catch a negative value as well as one past the end. The
  // element type is Names for transport kinds and a string view for the rest, hence the deduced
  // return type.
  const auto i = static_cast<std::size_t>(value);
  using Elem = typename Table::value_type;
  if (i >= table.size()) return Elem{};
  return table[i];
}

}  // namespace

// The view refers to a string literal in the table, so it stays valid for the whole run and the
// caller need not copy it.
std::string_view to_string(TransportErrorKind kind) noexcept {
  return name_of(kTransportNames, kind).display;
}
std::string_view debug_name(TransportErrorKind kind) noexcept {
  return name_of(kTransportNames, kind).debug;
}
std::string_view to_string(GrpcStatusKind kind) noexcept {
  return name_of(kGrpcNames, kind);
}
std::string_view debug_name(GrpcStatusKind kind) noexcept {
  return name_of(kGrpcNames, kind);
}
std::string_view to_string(AuthErrorKind kind) noexcept {
  return name_of(kAuthNames, kind);
}
std::string_view debug_name(AuthErrorKind kind) noexcept {
  return name_of(kAuthNames, kind);
}
std::string_view to_string(StrevoErrorKind kind) noexcept {
  return name_of(kStrevoNames, kind);
}
std::string_view debug_name(StrevoErrorKind kind) noexcept {
  return name_of(kStrevoNames, kind);
}

GrpcStatusKind grpc_status_kind_from_code(std::int64_t code) noexcept {
  // The test has to come before the cast and on the full 64-bit value: a cast to a narrower type
  // drops the high bits, so 4294967301 could turn up as 5, NotFound. The upper bound goes with the
  // last entry of kGrpcNames.
  if (code < 0 || code > 16) return GrpcStatusKind::Unknown;
  return static_cast<GrpcStatusKind>(code);
}

std::string to_string(const ConfigErrorKind& kind) {
  using K = ConfigErrorKind;
  struct Visitor {
    std::string operator()(const K::OutOfRange& k) const {
      // A port of 70000 checked against 1 to 65535 reads "port: value 70000 outside range [1,
      // 65535]".
      return cat(k.field, ": value ", k.value, " outside range [", k.min, ", ", k.max, "]");
    }
    std::string operator()(const K::MissingField& k) const {
      return cat("missing required field: ", k.key);
    }
    // Has no prefix for the kind, unlike the three below: the text starts with the field's name.
    std::string operator()(const K::InvalidValue& k) const { return cat(k.field, ": ", k.message); }
    std::string operator()(const K::Io& k) const { return cat("config file I/O: ", k.text); }
    std::string operator()(const K::TomlParse& k) const { return cat("TOML parse: ", k.text); }
    std::string operator()(const K::Internal& k) const { return cat("internal: ", k.text); }
  };
  return std::visit(Visitor{}, kind.value);
}

std::string debug_string(const ConfigErrorKind& kind) {
  using K = ConfigErrorKind;
  std::string out;
  struct Visitor {
    // A reference to the string declared above, so the call operators can return nothing and write
    // straight into the result.
    std::string& out;
    void operator()(const K::OutOfRange& k) const {
      DebugStruct(out, "OutOfRange")
          .text("field", k.field)
          .num("value", k.value)
          .num("min", k.min)
          .num("max", k.max)
          .finish();
    }
    void operator()(const K::MissingField& k) const {
      // append_tuple takes a value that is already rendered, so plain text must be quoted here;
      // the text() calls of DebugStruct are given the bare text instead.
      append_tuple(out, "MissingField", quoted(k.key));
    }
    void operator()(const K::InvalidValue& k) const {
      DebugStruct(out, "InvalidValue").text("field", k.field).text("message", k.message).finish();
    }
    void operator()(const K::Io& k) const { append_tuple(out, "Io", quoted(k.text)); }
    void operator()(const K::TomlParse& k) const { append_tuple(out, "TomlParse", quoted(k.text)); }
    void operator()(const K::Internal& k) const { append_tuple(out, "Internal", quoted(k.text)); }
  };
  std::visit(Visitor{out}, kind.value);
  return out;
}

std::string to_string(const DecodeErrorKind& kind) {
  using K = DecodeErrorKind;
  struct Visitor {
    std::string operator()(const K::TruncatedRow& k) const {
      return cat("truncated row at index ", k.row_idx, ": expected ", k.expected_columns, ", got ",
                 k.actual_columns);
    }
    std::string operator()(const K::ColumnTypeMismatch& k) const {
      // The names are quoted even in the display form, which keeps an empty name or one with
      // spaces recognisable: type mismatch at row 2 column "price": expected "int", got "text".
      return cat("type mismatch at row ", k.row_idx, " column ", quoted(k.column_name),
                 ": expected ", quoted(k.expected), ", got ", quoted(k.actual));
    }
    std::string operator()(const K::Protobuf& k) const { return cat("protobuf decode: ", k.text); }
    std::string operator()(const K::Codec& k) const { return cat("codec: ", k.text); }
    std::string operator()(const K::Arrow& k) const { return cat("arrow: ", k.text); }
  };
  return std::visit(Visitor{}, kind.value);
}

std::string debug_string(const DecodeErrorKind& kind) {
  using K = DecodeErrorKind;
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const K::TruncatedRow& k) const {
      DebugStruct(out, "TruncatedRow")
          .num("row_idx", k.row_idx)
          .num("expected_columns", k.expected_columns)
          .num("actual_columns", k.actual_columns)
          .finish();
    }
    // Labels match the member names, so renaming a member means changing its label by hand.
    void operator()(const K::ColumnTypeMismatch& k) const {
      DebugStruct(out, "ColumnTypeMismatch")
          .num("row_idx", k.row_idx)
          .text("column_name", k.column_name)
          .text("expected", k.expected)
          .text("actual", k.actual)
          .finish();
    }
    void operator()(const K::Protobuf& k) const { append_tuple(out, "Protobuf", quoted(k.text)); }
    void operator()(const K::Codec& k) const { append_tuple(out, "Codec", quoted(k.text)); }
    void operator()(const K::Arrow& k) const { append_tuple(out, "Arrow", quoted(k.text)); }
  };
  std::visit(Visitor{out}, kind.value);
  return out;
}

std::string to_string(const DecompressErrorKind& kind) {
  using K = DecompressErrorKind;
  struct Visitor {
    std::string operator()(const K::Zstd& k) const { return cat("zstd: ", k.text); }
    std::string operator()(const K::UnknownAlgorithm& k) const {
      // Shows the number as received, since there is no name for it: 7 gives "unknown algorithm:
      // 7".
      return cat("unknown algorithm: ", k.algo);
    }
    std::string operator()(const K::MessageTooLarge& k) const {
      // Size 5000 with a limit of 4096 reads "decompressed payload size 5000 exceeds
      // max_message_size 4096". The comparison itself is the caller's; this prints both numbers as
      // stored.
      return cat("decompressed payload size ", k.size, " exceeds max_message_size ", k.max);
    }
  };
  return std::visit(Visitor{}, kind.value);
}

std::string debug_string(const DecompressErrorKind& kind) {
  using K = DecompressErrorKind;
  std::string out;
  struct Visitor {
    std::string& out;
    void operator()(const K::Zstd& k) const { append_tuple(out, "Zstd", quoted(k.text)); }
    void operator()(const K::UnknownAlgorithm& k) const {
      DebugStruct(out, "UnknownAlgorithm").num("algo", k.algo).finish();
    }
    void operator()(const K::MessageTooLarge& k) const {
      DebugStruct(out, "MessageTooLarge").num("size", k.size).num("max", k.max).finish();
    }
  };
  std::visit(Visitor{out}, kind.value);
  return out;
}

}  // namespace quotarch::error
