#include "strevo/protocol/wire.h"

#include <string>

#include "strevo/protocol/be.h"

namespace quotarch::strevo::protocol::wire {


std::vector<std::uint8_t> build_credentials_payload(std::span<const std::uint8_t> user,
                                                    std::span<const std::uint8_t> password) {
  std::vector<std::uint8_t> out;
  out.reserve(user.size() + password.size() + 3);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(user.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

Result<std::vector<std::uint8_t>> build_subscribe_payload(std::int32_t req_id,
                                                          const Contract& contract) {
  if (contract.symbol.empty()) return vexa::unexpected(Error::config_missing("contract.symbol"));
  if (contract.symbol.size() > kMaxSymbolBytes) {
    return vexa::unexpected(Error::config_invalid(
        "contract.symbol", {"contract symbol too long: ", contract.symbol.size(),
                            " bytes (the maximum is 16 bytes)"}));
  }
  std::vector<std::uint8_t> out;
  out.reserve(4 + contract.symbol.size() + 12);
  put_be32(out, req_id);
  contract.encode_unchecked_into(out);
  return out;
}

std::vector<std::uint8_t> build_full_stream_payload(std::int32_t req_id,
                                                    vexa::types::enums::SecType sec_type) {
  std::vector<std::uint8_t> out;
  out.reserve(5);
  put_be32(out, req_id);
  out.push_back(static_cast<std::uint8_t>(sec_type.code() & 0xFF));
  return out;
}

std::vector<std::uint8_t> build_stop_payload() {
  return {0};
}
std::vector<std::uint8_t> build_ping_payload() {
  return {0};
}

Result<std::pair<std::int32_t, Contract>> parse_contract_message(
    std::span<const std::uint8_t> p) {
  if (p.size() <= 4) {
    return vexa::unexpected(Error::strevo(
        error::StrevoErrorKind::ProtocolError,
        {"CONTRACT payload too short: ", p.size(), " bytes"}));
  }
  const std::int32_t id = get_be32(p.data());
  auto decoded = Contract::from_bytes(p.subspan(4));
  if (!decoded) {
    return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ProtocolError,
                                          {"failed to parse contract: ", decoded.error().to_string()}));
  }
  return std::pair<std::int32_t, Contract>{id, std::move(decoded.value().first)};
}

}  // namespace quotarch::strevo::protocol::wire
