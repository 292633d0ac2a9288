/*
 * Turns the "grpc-status" and "grpc-message" fields of a response into a Status, or into the
 * reason why none could be read. The code is checked first, in a fixed order: present, made of
 * visible ASCII or tabs, then numeric. Only after that is the message read, and it cannot turn a
 * readable code into a parse error. Server text goes through the known_secrets screen before it is
 * stored, so the formatting functions print what is stored without screening it again.
 */
#include "grpc/status.h"

#include <string_view>
#include <vector>

#include "auth/known_secrets.h"
#include "error/text.h"

namespace quotarch::grpc::status {
namespace {

using error::append_quoted;

// Stricter than UTF-8: a valid two-byte letter is refused too. Empty text passes, so an empty
// "grpc-status" is reported by parse_code as not numeric.
bool visible_ascii_or_tab(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// An optional "+", then digits only, at most 4294967295; leading zeros are fine.
bool parse_code(std::string_view text, std::uint32_t& code) noexcept {
  // Drops one sign only: "++5" then fails in the digit loop, and a lone "+" at the empty check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v fits 32 bits before the next multiplication and the 64-bit sum
    // cannot wrap. "4294967296" is refused at its last digit.
    if (v > 0xFFFF'FFFFu) return false;
  }
  code = static_cast<std::uint32_t>(v);
  return true;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte it encodes; everything else, a stray "%" included, passes unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 is not below 3, so
    // it is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the "%". "%41" gives 4 * 16 + 1 = 65,
        // "A". Output is not scanned again, so "%2541" ends as "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The message as an error quotes it: its first error::kQuotedTextChars characters, screened for
// the process's secrets (a server may echo the request, and so its session id, in it). `fields`:
// every "grpc-message" the server sent, as sent.
error::ServerText read_message(std::string_view raw, std::span<const std::string_view> fields) {
  std::string text;
  if (raw.find('%') == std::string_view::npos) {
    if (error::is_valid_utf8(raw)) text = raw;
  } else {
    text = percent_decode(raw);
    // Decoding can produce bytes that are not UTF-8: "%FF" is cleared here, and the next step
    // falls back to the literal "%FF".
    if (!error::is_valid_utf8(text)) text.clear();
  }
  if (text.empty() && visible_ascii_or_tab(raw)) text = raw;
  // The fields are dropped when there is no text to show, or when the single field sent is the
  // text itself and would add nothing to the screening. A decoded message keeps them, since its
  // sent form differs.
  if (text.empty() || (fields.size() == 1 && text == raw)) fields = {};
  return auth::known_secrets::Screen::text(text, text.size(), fields);
}

}  // namespace

vexa::Expected<Status, StatusParseError> Status::from_trailers(
    std::span<const HeaderField> headers) {
  const auto raw_code = find_header(headers, "grpc-status");
  if (!raw_code) return vexa::unexpected(StatusParseError{StatusParseError::Missing{}});
  if (!visible_ascii_or_tab(*raw_code))
    return vexa::unexpected(StatusParseError{StatusParseError::StatusNotUtf8{}});
  Status status;
  if (!parse_code(*raw_code, status.code))
    return vexa::unexpected(StatusParseError{
        StatusParseError::StatusNotNumeric{auth::known_secrets::screened(*raw_code, false)}});
  if (const auto raw_message = find_header(headers, "grpc-message")) {
    std::vector<std::string_view> fields;
    for (const auto& [n, v] : headers) {
      if (n == "grpc-message") fields.emplace_back(v);
    }
    status.message = read_message(*raw_message, fields);
  }
  return status;
}

error::Message Status::to_string() const {
  if (message.empty()) return {"grpc-status=", code};
  return {"grpc-status=", code, ": ", message};
}

std::string Status::debug_string() const {
  std::string out;
  error::DebugStruct(out, "Status").num("code", code).text("message", message.view()).finish();
  return out;
}

error::Message StatusParseError::to_string() const {
  struct Visitor {
    error::Message operator()(const Missing&) const {
      return "response trailers missing required `grpc-status`";
    }
    error::Message operator()(const StatusNotUtf8&) const {
      return "`grpc-status` trailer is not valid UTF-8";
    }
    error::Message operator()(const StatusNotNumeric& e) const {
      return {"`grpc-status` trailer is not a base-10 integer: ", e.value.quoted()};
    }
  };
  return std::visit(Visitor{}, value);
}

std::string StatusParseError::debug_string() const {
  struct Visitor {
    std::string operator()(const Missing&) const { return "Missing"; }
    std::string operator()(const StatusNotUtf8&) const { return "StatusNotUtf8"; }
    std::string operator()(const StatusNotNumeric& e) const {
      std::string out;
      error::DebugStruct(out, "StatusNotNumeric").text("value", e.value.view()).finish();
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

Error to_error(Status s) {
  return error::grpc_status_error(s.code, std::move(s.message));
}

}  // namespace quotarch::grpc::status
