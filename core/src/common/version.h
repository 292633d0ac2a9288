#pragma once

#include <string_view>

namespace quotarch {

// The package version, as set by the build (the CMake project version).
std::string_view version() noexcept;

}  // namespace quotarch
