#pragma once

// The whole core configuration: where the services are, how many channels and decode threads
// to use, the retry, reconnect and flat-file schedules, the REST fallback and the metrics
// port. A plain value: clients copy it when they are built; whoever shares one across threads
// guards it. Default-constructed sections hold the production defaults (no environment
// overrides, no validation: DirectConfig::production() adds both).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/deployment.h"
#include "config/duration.h"
#include "config/fallback.h"
#include "config/flatfiles.h"
#include "config/reconnect.h"
#include "config/retry.h"
#include "error/error.h"

namespace quotarch::config {

// The historical service.
struct HadrimConfig {
  std::string host{deployment::kHadrimHost};
  // Channels and concurrent requests; 0 = the cap of the account's subscription tier.
  std::size_t concurrent_requests = 0;
  std::size_t max_message_size = 4 * 1024 * 1024;  // largest gRPC message accepted
  std::size_t connect_timeout_secs = 10;           // limit for opening one channel
  std::size_t decoder_ring_size = 256;             // slots of each stage-1 decode ring
  // A buffered response above this size logs a warning; 0 disables it.
  std::size_t warn_on_buffered_threshold_bytes = 100 * 1024 * 1024;
  // A channel's connection that has read nothing for silence_ping_ms while a call is open asks
  // the server with a PING; no byte within ping_timeout_ms ends the connection as lost, and the
  // retry and the reconnect follow. 0 in either turns the check off.
  std::uint64_t silence_ping_ms = 20000;
  std::uint64_t ping_timeout_ms = 10000;
  std::uint16_t port = 443;
  bool tls = true;  // false: cleartext HTTP/2
  // Keep an explicit concurrent_requests above the tier's cap instead of lowering it.
  bool override_tier_clamp = false;

  static HadrimConfig production_defaults();
};

struct StrevoEndpoint {
  std::string host;
  std::uint16_t port;
  bool operator==(const StrevoEndpoint&) const = default;
};

// The streaming service.
struct StrevoConfig {
  // Tried in order.
  std::vector<StrevoEndpoint> hosts{{std::string(deployment::kStrevoHost1), 20000},
                                    {std::string(deployment::kStrevoHost1), 20001},
                                    {std::string(deployment::kStrevoHost2), 20000},
                                    {std::string(deployment::kStrevoHost2), 20001}};
  std::uint64_t timeout_ms = 10000;  // socket read timeout
  std::size_t ring_size = 131072;    // slots of the streaming event ring
  std::uint64_t ping_interval_ms = 100;
  std::uint64_t connect_timeout_ms = 2000;
  // The total bound of one login, from the connect and the TLS handshake to the server's answer
  // (a login after a reconnect too); each read within it is still bounded by timeout_ms.
  std::uint64_t login_timeout_ms = 30000;
  bool flush_each_command = false;  // flush after every command frame (pings always are)
  bool derive_ohlcvc = true;        // derive OHLCVC bars locally from trades

  static StrevoConfig production_defaults();
};

// The authentication service.
struct AuthConfig {
  // Where the login is posted.
  std::string galdor_url =
      "https://" + std::string(deployment::kGaldorHost) + std::string(deployment::kGaldorAuthPath);
  // Sent as the client type of every historical request.
  std::string client_type{deployment::kClientType};

  static AuthConfig production_defaults();
};

struct MetricsConfig {
  std::optional<std::uint16_t> port;  // where an exporter would listen; none is built in
};

struct DirectConfig {
  std::optional<std::size_t> decode_threads;      // stage-2 threads; none = sized at connect
  std::optional<std::size_t> decode_queue_depth;  // stage-2 queue; none = sized at connect
  HadrimConfig hadrim;
  // Kept and reported back; the shared runtime does not use it.
  std::optional<std::size_t> runtime_worker_threads;
  ReconnectPolicy reconnect_policy{ReconnectPolicy::Auto{}};
  std::uint64_t reconnect_wait_ms = 2000;
  std::uint64_t reconnect_wait_rate_limited_ms = 130000;
  StrevoConfig strevo;
  AuthConfig auth;
  FallbackPolicy fallback = FallbackPolicy::disabled();
  FlatFilesConfig flatfiles;
  RetryPolicy retry;
  MetricsConfig metrics;

  // The production services with the VANTREL_* environment overrides applied, validated.
  static DirectConfig production();
  // Production (overrides included) with the development streaming servers, validated.
  static DirectConfig dev();
  // Production (overrides included) with the staging streaming servers, validated.
  static DirectConfig stage();

  // This configuration with the given REST fallback policy.
  DirectConfig with_rest_fallback(FallbackPolicy policy) &&;
  DirectConfig with_rest_fallback(FallbackPolicy policy) const&;

  // Checks the bounds the streaming client, the decode pipeline and the flat-file retry rely
  // on; hands the configuration back unchanged or reports the first problem, naming its key.
  static Result<DirectConfig> validate(DirectConfig config);
};

// The problem with a ring size (at least 64 and a power of two), or nothing:
// "ring_size 100 must be a power of two; nearest valid value is 128". Shared with the
// decode pool, which refuses the same sizes with the same texts.
std::optional<error::Message> ring_size_problem(std::size_t ring_size);

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback ("::1", "[::1]"): a host
// whose traffic never leaves the machine.
bool is_loopback_host(std::string_view host);

// The historical channel in clear text would carry the session token unencrypted: allowed only
// to a loopback host (Config/InvalidValue on "hadrim.tls" otherwise). Checked before connecting.
Result<void> check_hadrim_cleartext(const HadrimConfig& hadrim);

}  // namespace quotarch::config
