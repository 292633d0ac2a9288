/*
 * Fills a request header by copying the metadata and client type it is lent, and moving in the
 * session id it receives by value.
 */
#include "hadrim/query_info.h"

#include <utility>

namespace quotarch::hadrim {

proto::QueryInfo build_query_info(const proto::StringMap& metadata, std::string_view client_type,
                                  std::string session_id) {
  proto::QueryInfo info;
  info.session = proto::QuerySession{std::move(session_id)};
  info.metadata = metadata;
  info.client_type = std::string(client_type);
  info.client_version = std::string(kClientVersion);
  return info;
}

}  // namespace quotarch::hadrim
