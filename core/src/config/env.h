#pragma once

// The VANTREL_* environment overrides applied by the production preset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quotarch::config {

// Reads one environment variable: its raw value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Applies, in this order: VANTREL_HADRIM_HOST, VANTREL_HADRIM_PORT, VANTREL_GALDOR_URL,
// VANTREL_CLIENT_TYPE, then VANTREL_STREVO_HOST with VANTREL_STREVO_PORT (first streaming
// endpoint only). Unset or non-UTF-8 values are ignored; a malformed port keeps the current
// one and logs a warning. Never fails.
void apply_env_overrides(DirectConfig& config, const EnvLookup& env = process_env);

// A port text: after trimming, an optional "+" and ASCII digits, value 1..=65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

}  // namespace quotarch::config
