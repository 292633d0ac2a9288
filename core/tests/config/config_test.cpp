/*
 * Checks the settings from preset to retry delay: what the presets hold, how environment variables
 * change them, what validation refuses, and how long a retry waits. The preset tests read the real
 * process environment, so their fixture clears it around each one, while the override tests pass a
 * lookup over a map and read the warnings back from a log capture. The override, validation and
 * delay tests are mostly tables, and the override and validation loops start each row from a fresh
 * default config, so rows do not affect one another. Many expected values assume those defaults,
 * so a changed default moves expectations in several tests.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "config/deployment.h"
#include "config/env.h"
#include "observability/testing.h"

namespace quotarch::config {
namespace {

using observability::testing::LogCapture;

// Each variable that a preset reads belongs here. One left out could reach the preset tests from
// the caller's shell and change the values they compare.
constexpr const char* kEnvVars[] = {"VANTREL_HADRIM_HOST", "VANTREL_HADRIM_PORT",
                                    "VANTREL_GALDOR_URL",  "VANTREL_CLIENT_TYPE",
                                    "VANTREL_STREVO_HOST", "VANTREL_STREVO_PORT"};

// Runs with none of the overrides in the process environment, whatever the caller's shell has.
class PresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnvVars) unsetenv(v);
  }
  // Clears again after the test, since a value set with setenv would otherwise outlive it and be
  // seen by whatever runs next in the same process.
  void TearDown() override { SetUp(); }
};

// Stands in for the process environment. A name missing from the map gives nullopt (unset), while
// a name mapped to an empty string gives that empty string (set but blank); the port cases depend
// on the difference.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  // The closure owns the map, so callers can pass a temporary and the lookup stays valid for as
  // long as it is kept.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default ordering compares std::string keys only, so the view has to become a
    // string before the search.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Keeps the order of the host list, so comparing the result also catches an endpoint that was
// added, dropped or moved.
std::vector<std::uint16_t> strevo_ports(const DirectConfig& c) {
  std::vector<std::uint16_t> ports;
  for (const auto& e : c.strevo.hosts) ports.push_back(e.port);
  return ports;
}

// Pins the defaults as literal numbers, so that changing one has to be a deliberate change here
// too. Only the host names come from the deployment constants.
TEST_F(PresetTest, ProductionDefaults) {
  const auto c = DirectConfig::production();
  const std::string h1(deployment::kStrevoHost1), h2(deployment::kStrevoHost2);
  EXPECT_EQ(c.hadrim.host, deployment::kHadrimHost);
  EXPECT_EQ(c.hadrim.port, 443);
  EXPECT_TRUE(c.hadrim.tls);
  EXPECT_EQ(c.hadrim.concurrent_requests, 0u);
  // 4 x 1024 x 1024, that is 4 MiB; the warning threshold below is 100 MiB in the same way.
  EXPECT_EQ(c.hadrim.max_message_size, 4194304u);
  EXPECT_EQ(c.hadrim.connect_timeout_secs, 10u);
  EXPECT_EQ(c.hadrim.decoder_ring_size, 256u);
  EXPECT_EQ(c.hadrim.warn_on_buffered_threshold_bytes, 104857600u);
  EXPECT_FALSE(c.hadrim.override_tier_clamp);
  // The order counts: both ports of the first host come before those of the second, and the
  // streaming overrides act on the front entry alone.
  EXPECT_EQ(c.strevo.hosts,
            (std::vector<StrevoEndpoint>{{h1, 20000}, {h1, 20001}, {h2, 20000}, {h2, 20001}}));
  EXPECT_EQ(c.strevo.timeout_ms, 10000u);
  EXPECT_EQ(c.strevo.ring_size, 131072u);
  EXPECT_EQ(c.strevo.ping_interval_ms, 100u);
  EXPECT_EQ(c.strevo.login_timeout_ms, 30000u);
  EXPECT_EQ(c.strevo.connect_timeout_ms, 2000u);
  EXPECT_FALSE(c.strevo.flush_each_command);
  EXPECT_TRUE(c.strevo.derive_ohlcvc);
  EXPECT_EQ(c.auth.galdor_url, std::string("https://") + std::string(deployment::kGaldorHost) +
                                   "/identity/terminal/auth_user");
  // Only the length is pinned, so any other value of 16 characters passes as well.
  EXPECT_EQ(c.auth.client_type.size(), 16u);
  EXPECT_TRUE(c.fallback.is_disabled());
  EXPECT_EQ(c.flatfiles.initial_backoff, Duration::from_secs(1));
  EXPECT_EQ(c.flatfiles.max_backoff, Duration::from_secs(4));
  EXPECT_EQ(c.flatfiles.max_attempts, 3u);
  EXPECT_EQ(c.retry.initial_delay, Duration::from_millis(250));
  EXPECT_EQ(c.retry.max_delay, Duration::from_secs(30));
  EXPECT_EQ(c.retry.max_attempts, 5u);
  EXPECT_TRUE(c.retry.jitter);
  EXPECT_FALSE(c.metrics.port.has_value());
  EXPECT_FALSE(c.decode_threads || c.decode_queue_depth || c.runtime_worker_threads);
  EXPECT_EQ(c.reconnect_wait_ms, 2000u);
  EXPECT_EQ(c.reconnect_wait_rate_limited_ms, 130000u);
  // The policy is a variant, and get_if gives null when it holds another alternative; the
  // assertion below ends the test before the pointer is used.
  const auto* autop = std::get_if<ReconnectPolicy::Auto>(&c.reconnect_policy.value);
  ASSERT_NE(autop, nullptr);
  EXPECT_EQ(c.reconnect_policy.name(), "auto");
  EXPECT_EQ(autop->stable_window, Duration::from_secs(60));
  EXPECT_EQ(autop->limits.budget(ReconnectClass::Transient), 3u);
  EXPECT_EQ(autop->limits.budget(ReconnectClass::RateLimited), 100u);
}

// Both presets have three endpoints where production has four, with the first production host
// still in front. They differ from each other only in their ports: 20200 and 20201 for dev, 20100
// and 20101 for stage.
TEST_F(PresetTest, DevAndStageReplaceTheStreamingHosts) {
  const std::string h1(deployment::kStrevoHost1), test(deployment::kStrevoTestHost);
  EXPECT_EQ(DirectConfig::dev().strevo.hosts,
            (std::vector<StrevoEndpoint>{{h1, 20200}, {test, 20200}, {test, 20201}}));
  EXPECT_EQ(DirectConfig::stage().strevo.hosts,
            (std::vector<StrevoEndpoint>{{h1, 20100}, {test, 20100}, {test, 20101}}));
}

// The presets read the environment as they are built, so every variable is set before the first
// one is made.
TEST_F(PresetTest, DevKeepsTheOtherOverridesButNotTheStreamingOnes) {
  setenv("VANTREL_HADRIM_HOST", "127.0.0.1", 1);
  setenv("VANTREL_HADRIM_PORT", "8443", 1);
  setenv("VANTREL_GALDOR_URL", "https://127.0.0.1:9443/x", 1);
  setenv("VANTREL_CLIENT_TYPE", "tester", 1);
  setenv("VANTREL_STREVO_HOST", "127.0.0.1", 1);
  setenv("VANTREL_STREVO_PORT", "1234", 1);
  // Both presets must take the four variables that are not about streaming and ignore the two that
  // are.
  for (const auto& c : {DirectConfig::dev(), DirectConfig::stage()}) {
    EXPECT_EQ(c.hadrim.host, "127.0.0.1");
    EXPECT_EQ(c.hadrim.port, 8443);
    EXPECT_EQ(c.auth.galdor_url, "https://127.0.0.1:9443/x");
    EXPECT_EQ(c.auth.client_type, "tester");
    EXPECT_EQ(c.strevo.hosts.front().host, deployment::kStrevoHost1);
    EXPECT_NE(c.strevo.hosts.front().port, 1234);
  }
  // Production is built from the same environment and does take the streaming values. This shows
  // that the variables were in force above, so the checks that dev and stage ignore them are not
  // passing for want of a value.
  const auto prod = DirectConfig::production();
  EXPECT_EQ(prod.strevo.hosts.front(), (StrevoEndpoint{"127.0.0.1", 1234}));
}

// The call returns a changed copy: the base must still have its fallback disabled afterwards.
TEST(Config, WithRestFallback) {
  DirectConfig base;
  auto c = base.with_rest_fallback(FallbackPolicy::rest_always("http://127.0.0.1:25503"));
  ASSERT_NE(c.fallback.rest_base_url(), nullptr);
  EXPECT_EQ(*c.fallback.rest_base_url(), "http://127.0.0.1:25503");
  EXPECT_TRUE(base.fallback.is_disabled());
}

struct PortCase {
  const char* raw;
  // Empty when the text must be refused, in which case the default port stays and one warning is
  // logged.
  std::optional<std::uint16_t> port;
};

// Surrounding whitespace, one leading plus sign and leading zeros are accepted, and "08443" is
// read as decimal 8443. Refused are zero, a sign too many, inner spaces, trailing letters, 65536
// (one past 16 bits) and a number too long even for 64 bits. A blank port is refused with a
// warning, unlike a blank text override, which is passed over silently.
TEST(EnvOverrides, HadrimPortParsingAndWarnings) {
  const std::vector<PortCase> cases = {
      {" +8443 ", 8443}, {"8443", 8443},  {"1", 1},
      {"65535", 65535},  {"08443", 8443}, {"\t9000\n", 9000},
      {"0", {}},         {"-1", {}},      {"65536", {}},
      {"8443x", {}},     {"   ", {}},     {"", {}},
      {"+", {}},         {"++1", {}},     {"99999999999999999999", {}},
      {"8 443", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Made anew for each row and before the overrides are applied, so the count of events below
    // belongs to this row alone.
    LogCapture capture;
    DirectConfig cfg;
    apply_env_overrides(cfg, fake_env({{"VANTREL_HADRIM_PORT", c.raw}}));
    EXPECT_EQ(cfg.hadrim.port, c.port.value_or(443));
    const auto events = capture.events();
    if (c.port) {
      EXPECT_TRUE(events.empty());
    } else {
      // Has to be an assertion that stops the test, because the lines after it index the first
      // event.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, observability::log::Level::Warn);
      EXPECT_EQ(events[0].target, "quotarch::config::env");
      EXPECT_EQ(events[0].message, "ignoring malformed env var; keeping hardcoded default");
      ASSERT_EQ(events[0].fields.size(), 2u);
      EXPECT_EQ(events[0].fields[0].name, "env");
      EXPECT_EQ(events[0].fields[0].value, "VANTREL_HADRIM_PORT");
      EXPECT_EQ(events[0].fields[1].name, "value");
      EXPECT_EQ(events[0].fields[1].value, c.raw);  // as set, not trimmed
    }
  }
}

// Trimming covers Unicode spaces as well as ASCII ones: the URL starts with a no-break space (C2
// A0), which has to go as a whole character. A host that is blank after trimming keeps the
// default, and nothing is logged.
TEST(EnvOverrides, TextOverridesAreTrimmedAndBlanksIgnored) {
  LogCapture capture;
  DirectConfig cfg;
  const auto host = cfg.hadrim.host;
  apply_env_overrides(cfg, fake_env({{"VANTREL_HADRIM_HOST", " \t\xE2\x80\x83 "},  // em space
                                     {"VANTREL_GALDOR_URL", "\xC2\xA0https://a/b\n"},
                                     {"VANTREL_CLIENT_TYPE", " ct "}}));
  EXPECT_EQ(cfg.hadrim.host, host);
  EXPECT_EQ(cfg.auth.galdor_url, "https://a/b");
  EXPECT_EQ(cfg.auth.client_type, "ct");
  EXPECT_TRUE(capture.events().empty());
}

// FF never occurs in UTF-8, and C0 80 is an overlong form that UTF-8 forbids. The port shows that
// this check comes before parsing: its value is dropped without the warning that a readable but
// malformed port gets.
TEST(EnvOverrides, NonUnicodeValuesCountAsUnset) {
  LogCapture capture;
  DirectConfig cfg;
  apply_env_overrides(cfg, fake_env({{"VANTREL_HADRIM_HOST", "h\xFF"},
                                     {"VANTREL_HADRIM_PORT", "\xFF"},
                                     {"VANTREL_STREVO_HOST", "\xC0\x80"}}));
  EXPECT_EQ(cfg.hadrim.host, deployment::kHadrimHost);
  EXPECT_EQ(cfg.hadrim.port, 443);
  EXPECT_EQ(cfg.strevo.hosts.front().host, deployment::kStrevoHost1);
  EXPECT_TRUE(capture.events().empty());
}

TEST(EnvOverrides, StreamingOverridesTouchOnlyTheFirstEndpoint) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    StrevoEndpoint first;
    // The variables named in warnings, in the order logged; empty when the row must log nothing.
    std::vector<std::string> warned_env;
  };
  const std::string h1(deployment::kStrevoHost1);
  const std::vector<Case> cases = {
      {"port only", {{"VANTREL_STREVO_PORT", "20100"}}, {h1, 20100}, {}},
      {"host only", {{"VANTREL_STREVO_HOST", " 127.0.0.1 "}}, {"127.0.0.1", 20000}, {}},
      {"host and bad port",
       {{"VANTREL_STREVO_HOST", "127.0.0.1"}, {"VANTREL_STREVO_PORT", "x"}},
       {"127.0.0.1", 20000},
       {"VANTREL_STREVO_PORT"}},
      {"blank host", {{"VANTREL_STREVO_HOST", "  "}}, {h1, 20000}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    DirectConfig cfg;
    apply_env_overrides(cfg, fake_env(c.env));
    EXPECT_EQ(cfg.strevo.hosts.front(), c.first);
    // Only the front port may differ from the default list, so the other three are spelled out.
    EXPECT_EQ(strevo_ports(cfg), (std::vector<std::uint16_t>{c.first.port, 20001, 20000, 20001}));
    std::vector<std::string> warned;
    for (const auto& e : capture.events()) warned.push_back(e.field("env")->value);
    EXPECT_EQ(warned, c.warned_env);
  }
}

// The empty host list is noticed before the port is parsed, so "bad" yields the one warning about
// missing hosts and not a second one about a malformed value.
TEST(EnvOverrides, StreamingOverrideWithoutHostsWarnsAndChangesNothing) {
  LogCapture capture;
  DirectConfig cfg;
  cfg.strevo.hosts.clear();
  apply_env_overrides(cfg, fake_env({{"VANTREL_STREVO_PORT", "bad"}}));
  EXPECT_TRUE(cfg.strevo.hosts.empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "ignoring VANTREL_STREVO_HOST / VANTREL_STREVO_PORT; DirectConfig has no STREVO hosts "
            "to override");
  EXPECT_TRUE(events[0].fields.empty());
}

// --- validation ---------------------------------------------------------------------------

struct ValidateCase {
  const char* name;
  // Applied to a default config, so a row names only the fields it breaks or moves to a bound.
  std::function<void(DirectConfig&)> change;
  std::string message;  // empty: passes
};

// Bounds are inclusive, so rows sit on a limit and one step past it. Ring sizes are held to the
// minimum first: 63 is no power of two, yet the text speaks of the minimum. After that comes the
// power of two: for 100 the suggestion is 128 (28 away, against 36 for 64), and for 2^63 + 1 it is
// 2^63, as 2^64 does not fit in 64 bits.
TEST(Validate, EachCheckWithItsBoundsAndTexts) {
  // The error carries a signed 64-bit value, so this unsigned maximum is reported as
  // 9223372036854775807, the largest signed one, rather than wrapping to -1.
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<ValidateCase> cases = {
      {"defaults", [](DirectConfig&) {}, ""},
      {"timeout 99", [](DirectConfig& c) { c.strevo.timeout_ms = 99; },
       "strevo.timeout_ms: value 99 outside range [100, 60000]"},
      {"timeout 100", [](DirectConfig& c) { c.strevo.timeout_ms = 100; }, ""},
      {"timeout 60000", [](DirectConfig& c) { c.strevo.timeout_ms = 60000; }, ""},
      {"timeout 60001", [](DirectConfig& c) { c.strevo.timeout_ms = 60001; },
       "strevo.timeout_ms: value 60001 outside range [100, 60000]"},
      {"timeout max", [](DirectConfig& c) { c.strevo.timeout_ms = kU64Max; },
       "strevo.timeout_ms: value 9223372036854775807 outside range [100, 60000]"},
      {"connect 999", [](DirectConfig& c) { c.strevo.connect_timeout_ms = 999; },
       "strevo.connect_timeout_ms: value 999 outside range [1000, 60000]"},
      {"connect 1000", [](DirectConfig& c) { c.strevo.connect_timeout_ms = 1000; }, ""},
      {"ping 300001", [](DirectConfig& c) { c.strevo.ping_interval_ms = 300001; },
       "strevo.ping_interval_ms: value 300001 outside range [100, 300000]"},
      {"ping 300000", [](DirectConfig& c) { c.strevo.ping_interval_ms = 300000; }, ""},
      {"ping 99", [](DirectConfig& c) { c.strevo.ping_interval_ms = 99; },
       "strevo.ping_interval_ms: value 99 outside range [100, 300000]"},
      {"login 999", [](DirectConfig& c) { c.strevo.login_timeout_ms = 999; },
       "strevo.login_timeout_ms: value 999 outside range [1000, 600000]"},
      {"login 600000", [](DirectConfig& c) { c.strevo.login_timeout_ms = 600000; }, ""},
      {"ring 32", [](DirectConfig& c) { c.strevo.ring_size = 32; },
       "strevo.ring_size: ring_size 32 is below the minimum of 64"},
      {"ring 0", [](DirectConfig& c) { c.strevo.ring_size = 0; },
       "strevo.ring_size: ring_size 0 is below the minimum of 64"},
      {"ring 100", [](DirectConfig& c) { c.strevo.ring_size = 100; },
       "strevo.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {"ring 64", [](DirectConfig& c) { c.strevo.ring_size = 64; }, ""},
      {"ring huge", [](DirectConfig& c) { c.strevo.ring_size = (std::size_t{1} << 63) + 1; },
       "strevo.ring_size: ring_size 9223372036854775809 must be a power of two; nearest valid "
       "value is 9223372036854775808"},
      {"decoder ring 1000", [](DirectConfig& c) { c.hadrim.decoder_ring_size = 1000; },
       "hadrim.decoder_ring_size: ring_size 1000 must be a power of two; nearest valid value is "
       "1024"},
      {"decoder ring 63", [](DirectConfig& c) { c.hadrim.decoder_ring_size = 63; },
       "hadrim.decoder_ring_size: ring_size 63 is below the minimum of 64"},
      {"attempts 0", [](DirectConfig& c) { c.flatfiles.max_attempts = 0; },
       "flatfiles.max_attempts: value 0 outside range [1, 10]"},
      {"attempts 11", [](DirectConfig& c) { c.flatfiles.max_attempts = 11; },
       "flatfiles.max_attempts: value 11 outside range [1, 10]"},
      {"attempts 1", [](DirectConfig& c) { c.flatfiles.max_attempts = 1; }, ""},
      {"attempts 10", [](DirectConfig& c) { c.flatfiles.max_attempts = 10; }, ""},
      {"backoff inverted",
       [](DirectConfig& c) {
         c.flatfiles.initial_backoff = Duration::from_secs(4);
         c.flatfiles.max_backoff = Duration::from_secs(1);
       },
       "flatfiles.max_backoff: max_backoff (1s) must be >= initial_backoff (4s)"},
      {"backoff by nanos",
       [](DirectConfig& c) {
         // Both have one whole second and differ only in the fraction, so a comparison of seconds
         // alone would let this pair through.
         c.flatfiles.initial_backoff = Duration::from_millis(1500);
         c.flatfiles.max_backoff = Duration::from_millis(1250);
       },
       "flatfiles.max_backoff: max_backoff (1.25s) must be >= initial_backoff (1.5s)"},
      {"backoff equal",
       [](DirectConfig& c) { c.flatfiles.max_backoff = c.flatfiles.initial_backoff; }, ""},
      {"timeout before ring",
       [](DirectConfig& c) {
         // This row and the two like it below break several fields at once. Validation reports
         // only the first failure, so the expected text fixes the order of the checks.
         c.strevo.timeout_ms = 99;
         c.strevo.ring_size = 100;
       },
       "strevo.timeout_ms: value 99 outside range [100, 60000]"},
      {"ring before decoder ring and attempts",
       [](DirectConfig& c) {
         c.strevo.ring_size = 100;
         c.hadrim.decoder_ring_size = 1000;
         c.flatfiles.max_attempts = 0;
       },
       "strevo.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
      {"attempts before backoff",
       [](DirectConfig& c) {
         c.flatfiles.max_attempts = 0;
         // Zero is also below the default initial backoff of one second, so this row would fail
         // the backoff check if the attempts check did not come first.
         c.flatfiles.max_backoff = Duration{};
       },
       "flatfiles.max_attempts: value 0 outside range [1, 10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectConfig cfg;
    c.change(cfg);
    auto r = DirectConfig::validate(cfg);
    if (c.message.empty()) {
      // On success the result holds the config itself, which the next line samples with one field.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->strevo.timeout_ms, cfg.strevo.timeout_ms);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Points into the result, which therefore has to stay alive until the checks below are done.
    const auto* e = r.error().get_if<Error::Config>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, c.message);
    // The text appears twice: once in brackets, from the error's kind, and once as the message.
    EXPECT_EQ(r.error().to_string(), "configuration error (" + c.message + "): " + c.message);
  }
}

// The table above compares texts; this checks the structured kinds that callers can branch on, a
// range error with its numbers and an invalid value with its reason.
TEST(Validate, OutOfRangeAndInvalidValueKinds) {
  DirectConfig a;
  a.strevo.timeout_ms = 50;
  // Kept as a named object because the pointer taken next refers to data inside it; a temporary
  // would be gone by the end of the statement.
  const auto ea = DirectConfig::validate(a).error();
  const auto* oor =
      std::get_if<error::ConfigErrorKind::OutOfRange>(&ea.get_if<Error::Config>()->kind.value);
  ASSERT_NE(oor, nullptr);
  EXPECT_EQ(oor->field, "strevo.timeout_ms");
  EXPECT_EQ(oor->value, 50);
  EXPECT_EQ(oor->min, 100);
  EXPECT_EQ(oor->max, 60000);

  DirectConfig b;
  b.strevo.ring_size = 100;
  const auto eb = DirectConfig::validate(b).error();
  const auto* iv =
      std::get_if<error::ConfigErrorKind::InvalidValue>(&eb.get_if<Error::Config>()->kind.value);
  ASSERT_NE(iv, nullptr);
  EXPECT_EQ(iv->field, "strevo.ring_size");
  EXPECT_EQ(iv->message, "ring_size 100 must be a power of two; nearest valid value is 128");
}

// --- durations and retry delays ------------------------------------------------------------

TEST(Duration, CompactForm) {
  // The pairs are seconds and nanoseconds. The unit is the largest one with a nonzero whole part,
  // and the fraction loses its trailing zeros: 1,250,000 ns becomes 1.25ms. Nothing is larger than
  // seconds, so a minute prints as 60s. The bytes C2 B5 are the micro sign.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {Duration::from_secs(4), "4s"},        {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(250), "250ms"}, {Duration{0, 1'250'000}, "1.25ms"},
      {Duration{0, 10'000}, "10\xC2\xB5s"},  {Duration{0, 1'500}, "1.5\xC2\xB5s"},
      {Duration{0, 999}, "999ns"},           {Duration{}, "0ns"},
      {Duration{1, 1}, "1.000000001s"},      {Duration{60, 0}, "60s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(d.to_string(), text);
}

// Attempt n waits 250 ms x 2^(n - 1), up to the cap of 30 s: attempt 7 gives 250 ms x 64 = 16 s,
// and attempt 8 would give 32 s and is cut to 30 s. Attempt 0 is no retry and waits for nothing.
TEST(Retry, DefaultPolicyWithoutJitter) {
  RetryPolicy p;
  // With jitter on, the delay is drawn at random, and exact values could not be compared.
  p.jitter = false;
  const std::vector<std::pair<std::uint32_t, Duration>> cases = {
      {0, Duration{}},
      {1, Duration::from_millis(250)},
      {2, Duration::from_millis(500)},
      {3, Duration::from_secs(1)},
      {4, Duration::from_secs(2)},
      {5, Duration::from_secs(4)},
      {6, Duration::from_secs(8)},
      {7, Duration::from_secs(16)},
      {8, Duration::from_secs(30)},
      {9, Duration::from_secs(30)},
      {32, Duration::from_secs(30)},
      {4000000000u, Duration::from_secs(30)},
  };
  for (const auto& [attempt, delay] : cases) {
    EXPECT_EQ(p.delay_for_attempt(attempt), delay) << attempt;
    EXPECT_EQ(p.capped_backoff(attempt), delay) << attempt;
  }
}

TEST(Retry, ExponentStopsAt31AndHugeValuesSaturate) {
  const Duration one_ns{0, 1};
  // A cap this large never takes effect, so the results show the doubling and its limits alone.
  const Duration huge{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  EXPECT_EQ(capped_backoff(one_ns, huge, 31), Duration::from_nanos(u128{1} << 30));
  EXPECT_EQ(capped_backoff(one_ns, huge, 32), Duration::from_nanos(u128{1} << 31));
  // The exponent is the attempt less one, held at 31. Attempt 32 reaches that, and four billion
  // must give the same result rather than shift by more bits than the type has.
  EXPECT_EQ(capped_backoff(one_ns, huge, 4000000000u), Duration::from_nanos(u128{1} << 31));
  // Larger than 2^64 - 1 ns: the largest 64-bit nanosecond count.
  EXPECT_EQ(capped_backoff(Duration::from_secs(1'000'000'000'000), huge, 20),
            Duration::from_nanos(std::numeric_limits<std::uint64_t>::max()));
  // A cap below the initial delay wins from attempt 1.
  EXPECT_EQ(capped_backoff(Duration::from_secs(5), Duration::from_secs(2), 1),
            Duration::from_secs(2));
  // Doubling would have reached 5 s x 64 = 320 s by now, and the cap still holds.
  EXPECT_EQ(capped_backoff(Duration::from_secs(5), Duration::from_secs(2), 7),
            Duration::from_secs(2));
}

TEST(Retry, JitterStaysWithinZeroAndTheCappedDelay) {
  RetryPolicy p;  // jitter on
  bool saw_below = false;
  // Forty attempts cover the growing delays, the cap (reached at attempt 8) and the point where
  // the exponent stops.
  for (std::uint32_t attempt = 1; attempt <= 40; ++attempt) {
    const Duration cap = p.capped_backoff(attempt);
    for (int i = 0; i < 50; ++i) {
      const Duration d = p.delay_for_attempt(attempt);
      ASSERT_LE(d, cap) << attempt;
      // A single draw may equal the cap, so only one smaller draw among the 2,000 is asked for.
      // Without this check, a policy that ignored its jitter setting would pass.
      saw_below |= d < cap;
    }
  }
  EXPECT_TRUE(saw_below);
  EXPECT_EQ(p.delay_for_attempt(0), Duration{});
  RetryPolicy zero;
  // The capped delay is then zero, which leaves the random draw a range that holds only zero.
  zero.initial_delay = Duration{};
  EXPECT_EQ(zero.delay_for_attempt(5), Duration{});
  // A cap of 2^64 - 1 ns takes the whole 64-bit range.
  RetryPolicy widest;
  // 10^12 s is 10^21 ns, more than 64 bits hold, so the capped delay saturates at 2^64 - 1 ns.
  // Counting the possible values as that number plus one in 64 bits would wrap to zero.
  widest.initial_delay = Duration::from_secs(1'000'000'000'000);
  widest.max_delay = Duration{std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_LE(widest.delay_for_attempt(31),
            Duration::from_nanos(std::numeric_limits<std::uint64_t>::max()));
}

// The position in the table is the attempt number. With the defaults of 1 s and 4 s the delay
// doubles from attempt 1, and attempt 4 would be 8 s but stays at 4 s. The comparison is exact, so
// these delays carry no jitter.
TEST(Retry, FlatFilesBackoff) {
  FlatFilesConfig f;
  const std::vector<Duration> expected = {Duration{}, Duration::from_secs(1),
                                          Duration::from_secs(2), Duration::from_secs(4),
                                          Duration::from_secs(4)};
  for (std::uint32_t a = 0; a < expected.size(); ++a) {
    EXPECT_EQ(f.backoff_for_attempt(a), expected[a]) << a;
  }
}

}  // namespace
}  // namespace quotarch::config
