/*
 * Applies environment overrides to a configuration in place. Each variable is read through a
 * lookup function, process_env being the one over the real environment, then trimmed, and a port
 * is parsed as well; a value that is unusable leaves its field as it was.
 */
#include "config/env.h"

#include <cstdlib>
#include <string>

#include "error/text.h"
#include "observability/log.h"

namespace quotarch::config {

namespace {

namespace log = observability::log;

constexpr std::string_view kTarget = "quotarch::config::env";

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The variable's value when it is set and valid UTF-8; non-UTF-8 values count as unset.
std::optional<std::string> read(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (v && !error::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void warn_malformed(std::string_view name, std::string_view raw) {
  log::warn(kTarget, "ignoring malformed env var; keeping hardcoded default",
            {{"env", error::ours(name)}, {"value", error::ours(raw)}});
}

// A trimmed, non-empty value replaces `target`; blanks only are ignored silently.
void override_text(const EnvLookup& env, std::string_view name, std::string& target) {
  if (auto v = read(env, name)) {
    const auto t = trim_unicode(*v);
    if (!t.empty()) target.assign(t);
  }
}

// A valid port replaces `target`; anything else keeps it and warns with the raw value.
void override_port(std::string_view name, const std::string& raw, std::uint16_t& target) {
  if (auto p = parse_port(raw)) {
    target = *p;
  } else {
    warn_malformed(name, raw);
  }
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer.
  return std::string(v);
}

std::string_view trim_unicode(std::string_view text) {
  // Starting at text.size(), begin doubles as the mark for nothing found yet. For " a b " it
  // becomes 1 and end becomes 4, which keeps the inner space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = error::utf8_decode(text, i, cp);
    if (len == 0) {
      // An undecodable byte counts as one character of content, so the loop still advances and the
      // byte is kept.
      len = 1;
      cp = 0xFFFD;  // not white space
    }
    if (!is_unicode_white_space(cp)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto t = trim_unicode(text);
  // One leading plus is accepted, so +443 is 443; a lone plus ends up empty and is refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // stops before any overflow
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

void apply_env_overrides(DirectConfig& config, const EnvLookup& env) {
  override_text(env, "VANTREL_HADRIM_HOST", config.hadrim.host);
  if (auto v = read(env, "VANTREL_HADRIM_PORT")) {
    override_port("VANTREL_HADRIM_PORT", *v, config.hadrim.port);
  }
  override_text(env, "VANTREL_GALDOR_URL", config.auth.galdor_url);
  override_text(env, "VANTREL_CLIENT_TYPE", config.auth.client_type);

  const auto strevo_host = read(env, "VANTREL_STREVO_HOST");
  const auto strevo_port = read(env, "VANTREL_STREVO_PORT");
  // Leaving here keeps the warning below for cases where one of the two variables is set.
  if (!strevo_host && !strevo_port) return;
  if (config.strevo.hosts.empty()) {
    log::warn(kTarget,
              "ignoring VANTREL_STREVO_HOST / VANTREL_STREVO_PORT; DirectConfig has no STREVO "
              "hosts to override");
    return;
  }
  // Only the first host in the list is changed; with just one variable set, its other half stays.
  auto& first = config.strevo.hosts.front();
  if (strevo_host) {
    const auto t = trim_unicode(*strevo_host);
    if (!t.empty()) first.host.assign(t);
  }
  // A blank port is malformed and logs a warning, unlike a blank host.
  if (strevo_port) override_port("VANTREL_STREVO_PORT", *strevo_port, first.port);
}

}  // namespace quotarch::config
