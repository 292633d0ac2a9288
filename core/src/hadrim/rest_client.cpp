#include "hadrim/rest_client.h"

#include <curl/curl.h>

#include <memory>

namespace quotarch::hadrim::fallback {

Error to_error(const RestError& e) {
  return Error::transport(error::TransportErrorKind::Tcp, "REST transport: " + e.message);
}

vexa::Expected<RestClient, RestError> RestClient::create(std::string_view base_url) {
  // The HTTP library must be able to make a handle; requests make their own later.
  std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup);
  if (!probe) return vexa::unexpected(RestError{"cannot create an HTTP client handle"});
  return RestClient(std::string(base_url));
}

}  // namespace quotarch::hadrim::fallback
