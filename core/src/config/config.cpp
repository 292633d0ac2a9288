/*
 * Builds the preset configurations and checks configurations before use. Each preset starts from
 * the member defaults, takes the environment overrides, and for dev and stage swaps in other
 * streaming hosts; validate then runs last, and a failure there aborts the process. A caller's own
 * configuration can go through the same validate, which hands the problem back as an error. The
 * cleartext check is not part of validate and has to be called on its own.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/deployment.h"
#include "config/env.h"
#include "error/text.h"

namespace quotarch::config {

using error::cat;

HadrimConfig HadrimConfig::production_defaults() {
  return {};
}
StrevoConfig StrevoConfig::production_defaults() {
  return {};
}
AuthConfig AuthConfig::production_defaults() {
  return {};
}

std::string_view to_string(ReconnectClass c) noexcept {
  return c == ReconnectClass::RateLimited ? "RateLimited" : "Transient";
}

std::string_view ReconnectPolicy::name() const noexcept {
  // Indexed by the active alternative of `value`, so the names must keep the order of its
  // alternatives and grow with them.
  constexpr std::string_view kNames[] = {"auto", "manual", "custom"};
  return kNames[value.index()];
}

namespace {

// A preset's own values failing validation is a fault of the build, not of the caller.
DirectConfig validated_or_die(DirectConfig config, const char* what) {
  // The environment overrides touch only hosts, ports, the login URL and the client type, none of
  // which validate looks at, so they cannot cause the abort.
  auto r = DirectConfig::validate(std::move(config));
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().debug_string().c_str());
    std::abort();
  }
  return std::move(r).value();
}

DirectConfig with_streaming_ports(std::uint16_t first, std::uint16_t second) {
  DirectConfig c;
  apply_env_overrides(c);
  const std::string test_host(deployment::kStrevoTestHost);
  // Assigned after the overrides, so a streaming host or port from the environment does not last
  // into these presets, while the other overrides do.
  c.strevo.hosts = {
      {std::string(deployment::kStrevoHost1), first}, {test_host, first}, {test_host, second}};
  return c;
}

}  // namespace

DirectConfig DirectConfig::production() {
  DirectConfig c;
  apply_env_overrides(c);
  return validated_or_die(std::move(c), "production defaults are within validated bounds");
}

DirectConfig DirectConfig::dev() {
  return validated_or_die(with_streaming_ports(20200, 20201),
                          "dev preset is within validated bounds");
}

DirectConfig DirectConfig::stage() {
  return validated_or_die(with_streaming_ports(20100, 20101),
                          "stage preset is within validated bounds");
}

DirectConfig DirectConfig::with_rest_fallback(FallbackPolicy policy) && {
  // Reuses the expiring object; returning by value keeps the result valid once that temporary is
  // gone.
  fallback = std::move(policy);
  return std::move(*this);
}

DirectConfig DirectConfig::with_rest_fallback(FallbackPolicy policy) const& {
  DirectConfig c = *this;
  c.fallback = std::move(policy);
  return c;
}

std::optional<error::Message> ring_size_problem(std::size_t ring_size) {
  constexpr std::size_t kMin = 64;
  if (ring_size < kMin) return error::Message{"ring_size ", ring_size, " is below the minimum of ", kMin};
  if (std::has_single_bit(ring_size)) return std::nullopt;
  // bit_ceil is undefined past the largest power of two; report that one instead.
  constexpr std::size_t kTop = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  // Rounds up, so 1000 gives 1024.
  const std::size_t next = ring_size > kTop ? kTop : std::bit_ceil(ring_size);
  return error::Message{"ring_size ", ring_size, " must be a power of two; nearest valid value is ", next};
}

namespace {

std::int64_t saturated_i64(std::uint64_t v) {
  // The error is given signed numbers; a larger setting is reported as the largest of them instead
  // of turning negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

struct RangeCheck {
  const char* key;
  std::uint64_t value;
  std::uint64_t min;
  std::uint64_t max;
};

}  // namespace

Result<DirectConfig> DirectConfig::validate(DirectConfig config) {
  const RangeCheck strevo_ranges[] = {
      {"strevo.timeout_ms", config.strevo.timeout_ms, 100, 60000},
      {"strevo.connect_timeout_ms", config.strevo.connect_timeout_ms, 1000, 60000},
      {"strevo.ping_interval_ms", config.strevo.ping_interval_ms, 100, 300000},
      {"strevo.login_timeout_ms", config.strevo.login_timeout_ms, 1000, 600000},
  };
  // Both bounds are allowed: a timeout_ms of 100 passes and 99 is refused.
  for (const auto& r : strevo_ranges) {
    if (r.value < r.min || r.value > r.max) {
      return vexa::unexpected(Error::config_out_of_range(
          error::ours(r.key), saturated_i64(r.value), saturated_i64(r.min), saturated_i64(r.max)));
    }
  }
  const std::pair<const char*, std::size_t> rings[] = {
      {"strevo.ring_size", config.strevo.ring_size},
      {"hadrim.decoder_ring_size", config.hadrim.decoder_ring_size},
  };
  for (const auto& [key, size] : rings) {
    if (auto problem = ring_size_problem(size)) {
      return vexa::unexpected(Error::config_invalid(error::ours(key), std::move(*problem)));
    }
  }
  const auto attempts = config.flatfiles.max_attempts;
  if (attempts < 1 || attempts > 10) {
    return vexa::unexpected(Error::config_out_of_range("flatfiles.max_attempts", attempts, 1, 10));
  }
  const auto& ff = config.flatfiles;
  // Equal values pass; only a ceiling below the starting delay is refused.
  if (ff.max_backoff < ff.initial_backoff) {
    return vexa::unexpected(Error::config_invalid(
        "flatfiles.max_backoff",
        {"max_backoff (", error::ours(ff.max_backoff.to_string()), ") must be >= initial_backoff (",
         error::ours(ff.initial_backoff.to_string()), ")"}));
  }
  return config;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  // Taking unsigned char matters: tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<void> check_hadrim_cleartext(const HadrimConfig& hadrim) {
  if (hadrim.tls || is_loopback_host(hadrim.host)) return {};
  return vexa::unexpected(Error::config_invalid(
      "hadrim.tls", {"cleartext HTTP/2 to ", error::ours(hadrim.host),
                     " refused: the session token would travel unencrypted (cleartext is "
                     "allowed only to a loopback address)"}));
}

}  // namespace quotarch::config
