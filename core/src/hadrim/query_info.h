#pragma once

// The header of every historical request: built fresh for each attempt from copies, so that no
// request shares the client's own metadata or client type.

#include <string>
#include <string_view>

#include "proto/beta_endpoints.h"

namespace quotarch::hadrim {

// Sent as `client_version` of every request.
inline constexpr std::string_view kClientVersion = "11.0.1";

// The session id of this attempt's snapshot, a copy of `metadata` and of `client_type`, the
// constant version; `reserved_text` stays empty and is never written.
proto::QueryInfo build_query_info(const proto::StringMap& metadata, std::string_view client_type,
                                  std::string session_id);

}  // namespace quotarch::hadrim
