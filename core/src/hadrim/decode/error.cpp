#include "hadrim/decode/error.h"

#include "auth/known_secrets.h"
#include "error/text.h"

namespace quotarch::hadrim::decode::error {

namespace {

namespace text = quotarch::error;

// The headers and cells of an answer are the server's text: quoted only as the screen shows them.
std::string screened(std::string_view server_text) {
  return auth::known_secrets::screened(server_text, false).str();
}

struct Display {
  std::string& out;

  void operator()(const TypeMismatch& e) const {
    out = text::cat("column ", e.column, ": expected ", e.expected, ", got ", e.found);
  }
  void operator()(const MissingCell& e) const {
    out = text::cat("column ", e.column, ": missing cell");
  }
  void operator()(const MissingColumn& e) const {
    out = text::cat("required column `", e.name, "` missing from ", e.rows,
                    "-row DataTable; available headers: ", screened(e.available));
  }
  void operator()(const HeaderDrift& e) const {
    out = text::cat("chunk ", e.chunk_index, " headers drifted from first-chunk schema; first: [",
                    screened(e.first), "]; chunk: [", screened(e.chunk), "]");
  }
  void operator()(const InvalidDate& e) const {
    out = "invalid date text ";
    text::append_quoted(out, screened(e.text));
    out += " (expected YYYY-MM-DD or YYYYMMDD)";
  }
  void operator()(const InvalidTime& e) const {
    out = "invalid time text ";
    text::append_quoted(out, screened(e.text));
    out += " (expected HH:MM:SS)";
  }
  void operator()(const UnknownEnumVariant& e) const {
    out = "unknown enum variant ";
    text::append_quoted(out, screened(e.value));
    out += text::cat(" on field `", e.field, "`");
  }
  void operator()(const InvalidPriceType& e) const {
    out = text::cat("invalid price_type ", e.price_type, " (expected 0..=19)");
  }
  void operator()(const I32Overflow& e) const {
    out = text::cat("integer overflow: int64 ", e.value, " does not fit i32");
  }
};

}  // namespace

std::string DecodeError::to_string() const {
  std::string out;
  std::visit(Display{out}, v_);
  return out;
}

quotarch::error::Error to_error(const DecodeError& e) {
  // Its text quotes the server only as the screen shows it (Display above).
  return quotarch::error::Error::decode_codec(quotarch::error::ours(e.to_string()));
}

}  // namespace quotarch::hadrim::decode::error
