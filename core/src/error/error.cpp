/*
 * Builds, prints and classifies the core library's error value, a variant with one alternative for
 * each sort of failure. Named factories fill in the alternatives; those for configuration,
 * decoding and decompression either derive the message from the kind or put one text in both, so
 * the two agree. Printing visits the variant, once for the display text and once for the debug
 * form, and calls the overloads of the nested kinds and component errors for the inner parts.
 * Errors of the shared library, the system and gRPC are converted through the same factories.
 */
#include "error/error.h"

#include <openssl/err.h>

#include <asio/ssl/error.hpp>

#include "error/text.h"
#include "vexa/error/error.h"

namespace quotarch::error {

std::string to_string(const HttpError& e) {
  return e.message.str();
}
std::string to_string(const TlsError& e) {
  return e.message.str();
}
std::string to_string(const IoError& e) {
  return e.detail.empty() ? vexa::error::io_error_text(e.code) : e.detail.str();
}

// The system's own words for the error.
Message os_error_text(int err) { return ours(vexa::error::io_error_text({err, std::system_category()})); }

std::string debug_string(const HttpError& e) {
  std::string out;
  DebugStruct(out, "HttpError").num("code", e.code).text("message", e.message).finish();
  return out;
}
std::string debug_string(const TlsError& e) {
  std::string out;
  DebugStruct(out, "TlsError").num("code", e.code).text("message", e.message).finish();
  return out;
}
std::string debug_string(const IoError& e) {
  std::string out;
  // The name shows where the text comes from: Os prints the system's message for the code, Custom
  // the stored detail. Both keep the number but not the code's category.
  if (e.detail.empty()) {
    DebugStruct(out, "Os").num("code", e.code.value()).text("message", e.code.message()).finish();
  } else {
    DebugStruct(out, "Custom").num("code", e.code.value()).text("message", e.detail).finish();
  }
  return out;
}

// The braced alternative becomes an Error through the class's implicit constructor, as in the
// factories below. Kind and message are stored as given; nothing checks that they fit together.
Error Error::transport(TransportErrorKind kind, Message message) {
  return Transport{kind, std::move(message)};
}
Error Error::grpc(GrpcStatusKind kind, Message message) {
  return Grpc{kind, std::move(message)};
}
Error Error::auth(AuthErrorKind kind, Message message) {
  return Auth{kind, std::move(message)};
}
Error Error::strevo(StrevoErrorKind kind, Message message) {
  return Strevo{kind, std::move(message)};
}
Error Error::no_data() {
  return NoData{};
}
Error Error::http(HttpError e) {
  return Http{std::move(e)};
}
bool says_out_of_memory(unsigned long openssl_code) noexcept {
  // 0 means no error in OpenSSL. A system error carries an errno instead of an OpenSSL reason, so
  // comparing it with ERR_R_MALLOC_FAILURE would be meaningless; even ENOMEM packed this way
  // answers false here.
  if (openssl_code == 0 || ERR_SYSTEM_ERROR(openssl_code)) return false;
  return ERR_GET_REASON(openssl_code) == ERR_R_MALLOC_FAILURE;
}

bool says_out_of_memory(const std::error_code& code) noexcept {
  // Comparing with std::errc goes through the error condition, so ENOMEM matches in the system
  // category as well as in the generic one.
  if (code == std::errc::not_enough_memory) return true;
  // The category is checked first because the same number means something else in another
  // category. The value is an int, so a code with its top bit set is negative; going through
  // unsigned int keeps a 64-bit unsigned long from being sign-extended. For example, -2147483636
  // becomes 0x8000000C.
  return code.category() == asio::error::get_ssl_category() &&
         says_out_of_memory(static_cast<unsigned long>(static_cast<unsigned int>(code.value())));
}

// The two nested calls pick different overloads: the std::error_code one for Io, the OpenSSL one
// for Tls. An Http error answers false whatever its code holds.
bool says_out_of_memory(const Error& e) noexcept {
  if (e.is<Error::OutOfMemory>()) return true;
  if (const auto* io = e.get_if<Error::Io>()) return says_out_of_memory(io->error.code);
  if (const auto* tls = e.get_if<Error::Tls>()) return says_out_of_memory(tls->error.code);
  return false;
}

Error Error::io(std::error_code code, Message detail) {
  return Io{IoError{code, std::move(detail)}};
}
Error Error::tls(TlsError e) {
  return Tls{std::move(e)};
}
Error Error::timeout(std::uint64_t duration_ms) {
  return Timeout{duration_ms};
}
Error Error::flat_files_unavailable(flatfiles::FlatFilesUnavailableReason reason) {
  return FlatFilesUnavailable{std::move(reason)};
}
Error Error::partial_reconnect(std::vector<FailedSubscription> failed) {
  return PartialReconnect{std::move(failed)};
}
Error Error::out_of_memory() noexcept {
  return OutOfMemory{};
}

namespace {

// A kinded error whose message is the kind's own display text.
template <class Alt, class Kind>
Error with_kind_text(Kind kind) {
  // The kind's text is made of its own Messages and numbers.
  Message message = ours(to_string(kind));
  // The message had to be made before this line, since kind is moved from here.
  return Alt{std::move(kind), std::move(message)};
}

// A kinded error whose kind carries `text` and whose message is the same text.
template <class Alt, class KindAlt>
Error with_text(Message text) {
  // A copy, because the next line moves the original into the kind.
  Message message = text;
  // The inner braces build the kind around its variant, so KindAlt must be one of the alternatives
  // of Alt's kind.
  return Alt{{KindAlt{std::move(text)}}, std::move(message)};
}

}  // namespace

Error Error::config_invalid(Message key, Message message) {
  return with_kind_text<Config>(
      ConfigErrorKind{ConfigErrorKind::InvalidValue{std::move(key), std::move(message)}});
}
Error Error::config_missing(Message key) {
  return with_kind_text<Config>(ConfigErrorKind{ConfigErrorKind::MissingField{std::move(key)}});
}
Error Error::config_internal(Message text) {
  // The kind's display text adds a prefix that the message lacks: for "no slot" the full text
  // reads "configuration error (internal: no slot): no slot".
  return with_text<Config, ConfigErrorKind::Internal>(std::move(text));
}
Error Error::config_io(Message text) {
  return with_text<Config, ConfigErrorKind::Io>(std::move(text));
}
// The numbers are recorded for the text; nothing here tests value against min and max.
Error Error::config_out_of_range(Message key, std::int64_t value, std::int64_t min,
                                 std::int64_t max) {
  return with_kind_text<Config>(
      ConfigErrorKind{ConfigErrorKind::OutOfRange{std::move(key), value, min, max}});
}
Error Error::decode_codec(Message text) {
  return with_text<Decode, DecodeErrorKind::Codec>(std::move(text));
}
Error Error::decode_protobuf(Message text) {
  return with_text<Decode, DecodeErrorKind::Protobuf>(std::move(text));
}
// Row 3 with 5 of 8 columns gives the message "truncated row at index 3: expected 8, got 5".
Error Error::decode_truncated_row(std::size_t row_idx, std::size_t expected_columns,
                                  std::size_t actual_columns) {
  return with_kind_text<Decode>(
      DecodeErrorKind{DecodeErrorKind::TruncatedRow{row_idx, expected_columns, actual_columns}});
}
Error Error::decode_column_type_mismatch(std::size_t row_idx, Message column_name,
                                         Message expected, Message actual) {
  return with_kind_text<Decode>(DecodeErrorKind{DecodeErrorKind::ColumnTypeMismatch{
      row_idx, std::move(column_name), std::move(expected), std::move(actual)}});
}
Error Error::decompress_zstd(Message text) {
  return with_text<Decompress, DecompressErrorKind::Zstd>(std::move(text));
}
Error Error::decompress_unknown_algorithm(std::int32_t algo) {
  return with_kind_text<Decompress>(
      DecompressErrorKind{DecompressErrorKind::UnknownAlgorithm{algo}});
}
Error Error::decompress_message_too_large(std::size_t size, std::size_t max) {
  return with_kind_text<Decompress>(
      DecompressErrorKind{DecompressErrorKind::MessageTooLarge{size, max}});
}

std::string Error::to_string() const {
  using error::to_string;
  // The using declaration above is needed: without it the member to_string, which takes no
  // argument, would hide the free overloads that the visitor calls. std::visit wants a call
  // operator for each alternative, so a new alternative has to be added here and in debug_string
  // before the code compiles.
  struct Visitor {
    std::string operator()(const Transport& e) const {
      return cat("transport error (", to_string(e.kind), "): ", e.message);
    }
    std::string operator()(const Grpc& e) const {
      return cat("gRPC status ", to_string(e.kind), ": ", e.message);
    }
    std::string operator()(const Decompress& e) const {
      return cat("decompression failed (", to_string(e.kind), "): ", e.message);
    }
    std::string operator()(const Decode& e) const {
      return cat("decode failed (", to_string(e.kind), "): ", e.message);
    }
    std::string operator()(const NoData&) const { return "No data returned"; }
    std::string operator()(const Auth& e) const {
      return cat("Authentication error (", to_string(e.kind), "): ", e.message);
    }
    std::string operator()(const Strevo& e) const {
      return cat("STREVO error (", to_string(e.kind), "): ", e.message);
    }
    std::string operator()(const Config& e) const {
      // Where the message repeats the kind's text, it shows twice: key "port" with "not a number"
      // prints "configuration error (port: not a number): port: not a number".
      return cat("configuration error (", to_string(e.kind), "): ", e.message);
    }
    std::string operator()(const Http& e) const { return cat("HTTP error: ", to_string(e.error)); }
    std::string operator()(const Io& e) const { return cat("IO error: ", to_string(e.error)); }
    std::string operator()(const Tls& e) const { return cat("TLS error: ", to_string(e.error)); }
    std::string operator()(const Timeout& e) const {
      return cat("Request deadline exceeded after ", e.duration_ms, " ms");
    }
    std::string operator()(const FlatFilesUnavailable& e) const {
      return cat("FLATFILES unavailable: ", flatfiles::to_string(e.reason));
    }
    std::string operator()(const PartialReconnect& e) const {
      // Gives the count alone; debug_string names the subscriptions.
      return cat("partial reconnect: ", e.failed.size(), " subscription(s) failed to restore");
    }
    std::string operator()(const OutOfMemory&) const { return "out of memory"; }
  };
  return std::visit(Visitor{}, v_);
}

std::string Error::debug_string() const {
  using error::debug_string;
  std::string out;
  struct Visitor {
    std::string& out;
    // The kind arrives already rendered, as a bare name or a nested struct, so it goes in raw,
    // while the message is quoted as text. Callers may pass a temporary string as kind, because it
    // lives until the call returns and the view is not kept here.
    void kinded(std::string_view name, std::string_view kind, std::string_view message) const {
      DebugStruct(out, name).raw("kind", kind).text("message", message).finish();
    }
    void operator()(const Transport& e) const {
      kinded("Transport", debug_name(e.kind), e.message);
    }
    void operator()(const Grpc& e) const { kinded("Grpc", debug_name(e.kind), e.message); }
    void operator()(const Decompress& e) const {
      kinded("Decompress", debug_string(e.kind), e.message);
    }
    void operator()(const Decode& e) const { kinded("Decode", debug_string(e.kind), e.message); }
    void operator()(const NoData&) const { out.append("NoData"); }
    void operator()(const Auth& e) const { kinded("Auth", debug_name(e.kind), e.message); }
    void operator()(const Strevo& e) const { kinded("Strevo", debug_name(e.kind), e.message); }
    void operator()(const Config& e) const { kinded("Config", debug_string(e.kind), e.message); }
    void operator()(const Http& e) const { append_tuple(out, "Http", debug_string(e.error)); }
    void operator()(const Io& e) const { append_tuple(out, "Io", debug_string(e.error)); }
    void operator()(const Tls& e) const { append_tuple(out, "Tls", debug_string(e.error)); }
    void operator()(const Timeout& e) const {
      DebugStruct(out, "Timeout").num("duration_ms", e.duration_ms).finish();
    }
    void operator()(const FlatFilesUnavailable& e) const {
      append_tuple(out, "FlatFilesUnavailable", flatfiles::debug_string(e.reason));
    }
    void operator()(const PartialReconnect& e) const {
      // The first few entries, and how many more.
      constexpr std::size_t kShown = 10;
      // The list is rendered by hand and then handed over raw, so that it isn't quoted like a
      // text. An empty vector gives "[]".
      std::string list = "[";
      for (std::size_t i = 0; i < e.failed.size() && i < kShown; ++i) {
        if (i) list.append(", ");
        list.push_back('(');
        list.append(strevo::protocol::debug_name(e.failed[i].first));
        list.append(", ");
        list.append(strevo::protocol::debug_string(e.failed[i].second));
        list.push_back(')');
      }
      // With 12 failures, ten are listed and ", .. 2 more" follows. The test also keeps the
      // unsigned subtraction from wrapping.
      if (e.failed.size() > kShown) list.append(cat(", .. ", e.failed.size() - kShown, " more"));
      list.push_back(']');
      DebugStruct(out, "PartialReconnect").raw("failed", list).finish();
    }
    void operator()(const OutOfMemory&) const { out.append("OutOfMemory"); }
  };
  std::visit(Visitor{out}, v_);
  return out;
}

// The shared library's texts pass the same door where it composes them.
Error to_error(const vexa::error::Error& e) {
  // Takes the bare message, not the shared error's display text. The Io case below passes the code
  // without a detail, so its text is later made from the code.
  if (const auto* c = e.get_if<vexa::error::Config>()) return Error::config_invalid("vexa", c->message);
  if (const auto* io = e.get_if<vexa::error::Io>()) return Error::io(io->code);
  return Error::config_invalid("vexa", e.to_string());
}

Error to_error(std::error_code code) {
  return Error::io(code);
}

Error grpc_status_error(std::int64_t code, const ServerText& message) {
  // Code 5 gives NotFound, while 42 and -1 give Unknown, and the original number is not kept. Code
  // 0 still builds an error, of kind Ok, so this is for calls already known to have failed.
  return Error::grpc(grpc_status_kind_from_code(code), message);
}

}  // namespace quotarch::error
