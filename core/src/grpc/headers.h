#pragma once

// HTTP/2 header fields as the gRPC layer reads them: a response head or its trailers is the
// list of (name, value) pairs in the order received. Names arrive lower-case (HTTP/2 requires
// it), so they are compared byte for byte.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quotarch::grpc {

using HeaderField = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderField>;

// The value of the first field named `name`, if any.
inline std::optional<std::string_view> find_header(std::span<const HeaderField> headers,
                                                   std::string_view name) noexcept {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

}  // namespace quotarch::grpc
