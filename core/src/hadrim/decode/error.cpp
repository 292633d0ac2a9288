/*
 * Builds the display text of a decode failure and wraps it as the core error.
 * DecodeError::to_string visits the stored alternative with Display, and to_error passes the
 * resulting Message on. Header and cell texts go through screened on the way, while column
 * numbers, field names and counts are inserted directly.
 */
#include "hadrim/decode/error.h"

#include "auth/known_secrets.h"

namespace quotarch::hadrim::decode::error {

namespace {

using quotarch::error::Message;
using quotarch::error::ServerText;

// The headers and cells of an answer are the server's text: quoted only as the screen shows them.
ServerText screened(std::string_view server_text) {
  return auth::known_secrets::screened(server_text, false);
}

// One overload per alternative of DecodeError::Variant: std::visit does not compile if a new
// alternative has none. A new overload must screen whatever text came from the server.
struct Display {
  Message operator()(const TypeMismatch& e) const {
    return {"column ", e.column, ": expected ", e.expected, ", got ", e.found};
  }
  Message operator()(const MissingCell& e) const { return {"column ", e.column, ": missing cell"}; }
  Message operator()(const MissingColumn& e) const {
    return {"required column `", e.name, "` missing from ", e.rows,
            "-row DataTable; available headers: ", screened(e.available)};
  }
  // Both header lists are the server's, so each is screened separately before being joined with
  // the client's words.
  Message operator()(const HeaderDrift& e) const {
    return {"chunk ", e.chunk_index, " headers drifted from first-chunk schema; first: [",
            screened(e.first), "]; chunk: [", screened(e.chunk), "]"};
  }
  // Screening comes before quoting, so the quotes enclose the text as it may be shown.
  Message operator()(const InvalidDate& e) const {
    return {"invalid date text ", screened(e.text).quoted(), " (expected YYYY-MM-DD or YYYYMMDD)"};
  }
  Message operator()(const InvalidTime& e) const {
    return {"invalid time text ", screened(e.text).quoted(), " (expected HH:MM:SS)"};
  }
  Message operator()(const UnknownEnumVariant& e) const {
    return {"unknown enum variant ", screened(e.value).quoted(), " on field `", e.field, "`"};
  }
  Message operator()(const InvalidPriceType& e) const {
    return {"invalid price_type ", e.price_type, " (expected 0..=19)"};
  }
  Message operator()(const I32Overflow& e) const {
    return {"integer overflow: int64 ", e.value, " does not fit i32"};
  }
};

}  // namespace

Message DecodeError::to_string() const {
  return std::visit(Display{}, v_);
}

quotarch::error::Error to_error(const DecodeError& e) {
  return quotarch::error::Error::decode_codec(e.to_string());
}

}  // namespace quotarch::hadrim::decode::error
