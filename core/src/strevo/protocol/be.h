#pragma once

// Big-endian 32-bit integers of the streaming payloads.

#include <cstdint>
#include <vector>

namespace quotarch::strevo::protocol {

inline void put_be32(std::vector<std::uint8_t>& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

inline std::int32_t get_be32(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

}  // namespace quotarch::strevo::protocol
