#include "strevo/protocol/contract.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "error/error.h"
#include "error/text.h"
#include "strevo/protocol/be.h"
#include "vexa/right/right.h"
#include "vexa/time/eastern.h"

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

using vexa::types::enums::SecType;

// A strict decimal i32: an optional plus sign and digits. The error texts are the usual ones of
// a strict integer parser.
vexa::Expected<std::int32_t, std::string_view> parse_i32(std::string_view text) {
  if (text.empty()) return vexa::unexpected(std::string_view("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return vexa::unexpected(std::string_view("invalid digit found in string"));
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return vexa::unexpected(std::string_view("invalid digit found in string"));
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<std::int32_t>::max()) {
      return vexa::unexpected(std::string_view("number too large to fit in target type"));
    }
  }
  return static_cast<std::int32_t>(v);
}

// A double in decimal or exponent form, or an infinity or NaN word, with an optional sign.
vexa::Expected<double, std::string_view> parse_f64(std::string_view text) {
  if (text.empty()) return vexa::unexpected(std::string_view("cannot parse float from empty string"));
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  if (body.empty() || body.front() == '+' || body.front() == '-') {
    return vexa::unexpected(std::string_view("invalid float literal"));
  }
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return vexa::unexpected(std::string_view("invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Overflow rounds to an infinity and underflow to zero, as a standard parser does.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return vexa::unexpected(std::string_view("invalid float literal"));
  }
  return negative ? -v : v;
}

}  // namespace

error::Message ContractParseError::to_string() const {
  switch (kind) {
    case Kind::TooShort:
      return "contract data too short";
    case Kind::InvalidTotalSize:
      return {"invalid contract total_size: ", unsigned{value}};
    case Kind::InvalidUtf8:
      return "contract root is not valid UTF-8";
    case Kind::UnknownSecType:
      return {"unknown sec_type code: ", unsigned{value}};
  }
  return {};
}

vexa::Expected<void, Error> check_symbol(std::string_view symbol) {
  if (symbol.empty()) return vexa::unexpected(Error::config_missing("contract.symbol"));
  if (const std::size_t nul = symbol.find('\0'); nul != std::string_view::npos) {
    return vexa::unexpected(Error::config_invalid(
        "contract.symbol", {"contract symbol ", error::ours(error::quoted(symbol)),
                            " holds a NUL byte at index ", nul}));
  }
  return {};
}

vexa::Expected<Contract, Error> Contract::option(std::string_view symbol,
                                                 std::string_view expiration,
                                                 std::string_view strike,
                                                 std::string_view right) {
  if (auto ok = check_symbol(symbol); !ok) return vexa::unexpected(std::move(ok).error());
  std::string exp_digits;
  exp_digits.reserve(expiration.size());
  for (char c : expiration) {
    if (c != '-') exp_digits.push_back(c);
  }
  auto exp = parse_i32(exp_digits);
  if (!exp) {
    return vexa::unexpected(Error::config_invalid(
        "contract.expiration", {"invalid expiration date ", error::ours(error::quoted(expiration)), ": ",
                                error::ours(exp.error())}));
  }
  if (!vexa::time::is_valid_yyyymmdd(*exp)) {
    return vexa::unexpected(Error::config_invalid(
        "contract.expiration",
        {"invalid expiration date ", error::ours(error::quoted(expiration)),
         ": not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid month, "
            "day-of-month including 4/100/400 leap rule)"}));
  }
  auto side = vexa::right::parse_right_strict(right);
  if (!side) return vexa::unexpected(Error::from(side.error()));
  auto price = parse_f64(strike);
  if (!price) {
    return vexa::unexpected(Error::config_invalid(
        "contract.strike",
        {"invalid strike price ", error::ours(error::quoted(strike)), ": ", error::ours(price.error())}));
  }
  const double scaled = std::round(*price * 1000.0);
  if (!std::isfinite(scaled) || scaled > 2147483647.0 || scaled < -2147483648.0) {
    std::string shown;
    error::append_plain_float(shown, *price);
    return vexa::unexpected(Error::config_invalid(
        "contract.strike", {"strike ", error::ours(shown), " out of i32 range after *1000 scaling"}));
  }
  Contract c;
  c.symbol = std::string(symbol);
  c.sec_type = SecType::Option;
  c.expiration = *exp;
  c.is_call = *side == vexa::right::Right::Call;
  c.strike = static_cast<std::int32_t>(scaled);
  return c;
}

vexa::Expected<std::pair<Contract, std::uint8_t>, ContractParseError> Contract::from_bytes(
    std::span<const std::uint8_t> b) {
  using K = ContractParseError::Kind;
  const std::size_t n = b.size();
  if (n == 0 || n < b[0]) return vexa::unexpected(ContractParseError{K::TooShort});
  const std::uint8_t total = b[0];
  // A total below 3 is refused before root_len is read: a one-byte input has none.
  if (total < 3) return vexa::unexpected(ContractParseError{K::InvalidTotalSize, total});
  const std::size_t root_len = b[1];  // n >= total >= 3
  if (total < root_len + 3) return vexa::unexpected(ContractParseError{K::InvalidTotalSize, total});
  const std::string_view root(reinterpret_cast<const char*>(b.data() + 2), root_len);
  if (!error::is_valid_utf8(root)) return vexa::unexpected(ContractParseError{K::InvalidUtf8});
  const std::uint8_t code = b[2 + root_len];
  Contract c;
  c.symbol = std::string(root);
  switch (code) {
    case 0:
      c.sec_type = SecType::Stock;
      break;
    case 2:
      c.sec_type = SecType::Index;
      break;
    case 3:
      c.sec_type = SecType::Rate;
      break;
    case 1: {
      if (n < root_len + 12) return vexa::unexpected(ContractParseError{K::TooShort});
      const std::uint8_t* p = b.data() + 3 + root_len;
      c.sec_type = SecType::Option;
      c.expiration = get_be32(p);
      c.is_call = p[4] != 0;
      c.strike = get_be32(p + 5);
      break;
    }
    default:
      return vexa::unexpected(ContractParseError{K::UnknownSecType, code});
  }
  return std::pair<Contract, std::uint8_t>{std::move(c), total};
}

void Contract::encode_unchecked_into(std::vector<std::uint8_t>& out) const {
  const bool is_option = sec_type == SecType::Option;
  out.push_back(static_cast<std::uint8_t>(symbol.size() + (is_option ? 12 : 3)));
  out.push_back(static_cast<std::uint8_t>(symbol.size()));
  out.insert(out.end(), symbol.begin(), symbol.end());
  out.push_back(static_cast<std::uint8_t>(sec_type.code() & 0xFF));
  if (is_option) {
    put_be32(out, expiration.value_or(0));
    out.push_back(is_call.value_or(false) ? 1 : 0);
    put_be32(out, strike.value_or(0));
  }
}

std::vector<std::uint8_t> Contract::encode_unchecked() const {
  std::vector<std::uint8_t> out;
  out.reserve(symbol.size() + 12);
  encode_unchecked_into(out);
  return out;
}

std::string to_string(const Contract& c) {
  std::string out = c.symbol;
  switch (c.sec_type) {
    case SecType::Option:
      out.append(" OPTION ");
      error::append_int(out, c.expiration.value_or(0));
      out.append(c.is_call.value_or(false) ? " C " : " P ");
      error::append_int(out, c.strike.value_or(0));
      return out;
    case SecType::Stock:
      return out + " STOCK";
    case SecType::Index:
      return out + " INDEX";
    case SecType::Rate:
      return out + " RATE";
    default:
      return out + " UNKNOWN";
  }
}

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
