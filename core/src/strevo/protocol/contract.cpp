#include "strevo/protocol/contract.h"

#include "error/text.h"

namespace quotarch::strevo::protocol {

namespace {

template <class T>
void append_optional(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out.append("None");
    return;
  }
  out.append("Some(");
  if constexpr (std::is_same_v<T, bool>) {
    out.append(*v ? "true" : "false");
  } else {
    error::append_int(out, *v);
  }
  out.push_back(')');
}

}  // namespace

std::string debug_string(const Contract& c) {
  std::string out = "Contract { symbol: ";
  error::append_quoted(out, c.symbol);
  out.append(", sec_type: ");
  out.append(c.sec_type.name());
  out.append(", expiration: ");
  append_optional(out, c.expiration);
  out.append(", is_call: ");
  append_optional(out, c.is_call);
  out.append(", strike: ");
  append_optional(out, c.strike);
  out.append(" }");
  return out;
}

}  // namespace quotarch::strevo::protocol
