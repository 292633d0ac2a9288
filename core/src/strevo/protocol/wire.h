#pragma once

// The payloads the client builds, and the parse of the server's CONTRACT message. Multi-byte
// integers are big-endian.

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error/error.h"
#include "strevo/protocol/contract.h"
#include "strevo/protocol/subscription.h"

namespace quotarch::strevo::protocol::wire {

// 0x00, the user name's length (u16), the user name, the password; sent byte for byte.
std::vector<std::uint8_t> build_credentials_payload(std::span<const std::uint8_t> user,
                                                    std::span<const std::uint8_t> password);

// The request id (i32) and the contract encoding; serves subscribe and remove alike. Fails
// for an empty symbol or one over 16 bytes.
Result<std::vector<std::uint8_t>> build_subscribe_payload(std::int32_t req_id,
                                                          const Contract& contract);

// The request id (i32) and the security type byte of a full-stream subscribe or remove.
std::vector<std::uint8_t> build_full_stream_payload(std::int32_t req_id,
                                                    vexa::types::enums::SecType sec_type);

// One byte 0x00.
std::vector<std::uint8_t> build_stop_payload();
std::vector<std::uint8_t> build_ping_payload();

// A CONTRACT payload: the contract id (i32) and the contract encoding.
Result<std::pair<std::int32_t, Contract>> parse_contract_message(
    std::span<const std::uint8_t> payload);

// The next request id of a client: the counter's previous value in its low 31 bits, so ids
// count up from 0 and wrap from 2147483647 to 0. Every thread of a client draws from one
// counter.
inline std::int32_t next_request_id(std::atomic<std::uint64_t>& counter) noexcept {
  return static_cast<std::int32_t>(counter.fetch_add(1, std::memory_order_relaxed) & 0x7fffffffu);
}

}  // namespace quotarch::strevo::protocol::wire
