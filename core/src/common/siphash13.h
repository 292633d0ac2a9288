#pragma once

// SipHash-1-3 (one compression round per block, three finalization rounds): the keyed hash
// behind stable, seed-independent hashes (reconnect jitter, the Python string enums).

#include <cstdint>
#include <span>

namespace quotarch {

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0) noexcept;

}  // namespace quotarch
