#pragma once

#include <string>
#include <string_view>

namespace quotarch::auth {

// `bytes` as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quotarch::auth
