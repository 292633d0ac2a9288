#include "client/quotarch_client.h"

#include <utility>

namespace quotarch::client {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::shared_ptr<QuotarchClient>>> QuotarchClient::connect(
    auth::creds::Credentials creds, config::DirectConfig config) {
  auto historical = co_await hadrim::HadrimClient::connect(creds, config);
  if (!historical) co_return vexa::unexpected(std::move(historical.error()));
  co_return std::make_shared<QuotarchClient>(std::move(*historical), std::move(creds),
                                             std::move(config));
}
#pragma GCC diagnostic pop

QuotarchClient::QuotarchClient(std::shared_ptr<hadrim::HadrimClient> historical,
                               auth::creds::Credentials creds, config::DirectConfig config)
    : historical_(std::move(historical)), creds_(std::move(creds)), config_(std::move(config)) {}

QuotarchClient::~QuotarchClient() { stop_streaming(); }

void QuotarchClient::stop_streaming() noexcept {
  std::lock_guard lock(slot_mu_);
  if (streaming_.exchange(false, std::memory_order_acq_rel)) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace quotarch::client
