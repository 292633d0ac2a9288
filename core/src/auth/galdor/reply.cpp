#include "auth/galdor/reply.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <vector>

#include "observability/log.h"

namespace quotarch::auth::galdor {
namespace {

using Json = nlohmann::json;

enum class Slot : std::uint8_t {
  None,  // an unknown key: its value is skipped
  SessionId,
  SessionCreated,
  User,
  Email,
  Stock,
  Options,
  Indices,
  InterestRate,
};

struct KeyRow {
  std::string_view key;
  Slot slot;
};
constexpr std::array<KeyRow, 3> kTopKeys{{
    {"sessionId", Slot::SessionId},
    {"sessionCreated", Slot::SessionCreated},
    {"user", Slot::User},
}};
constexpr std::array<KeyRow, 5> kUserKeys{{
    {"email", Slot::Email},
    {"stockSubscription", Slot::Stock},
    {"optionsSubscription", Slot::Options},
    {"indicesSubscription", Slot::Indices},
    {"interestRateSubscription", Slot::InterestRate},
}};

// A SAX reader that fills the reply as the events arrive and stops at the first fault.
class ReplyReader final : public nlohmann::json_sax<Json> {
 public:
  AuthResponse reply;
  bool have_session_id = false;
  std::string fault;

  bool null() override { return value(Kind::Null, {}, 0); }
  bool boolean(bool) override { return value(Kind::Other, {}, 0); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return integer(std::nullopt);
    }
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, {}, 0); }
  bool string(string_t& s) override { return value(Kind::String, s, 0); }
  bool binary(binary_t&) override { return value(Kind::Other, {}, 0); }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (objects_.empty()) {
      objects_.push_back({});  // the reply itself
      return true;
    }
    if (objects_.size() == 1 && slot_ == Slot::User) {
      reply.user.emplace();
      objects_.push_back({});
      return true;
    }
    if (slot_ == Slot::None) return ++skip_, true;
    return fail("invalid type: map");
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    objects_.pop_back();
    if (objects_.empty() && !have_session_id) return fail("missing field `sessionId`");
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (objects_.empty()) return fail("invalid type: sequence, expected struct AuthResponse");
    if (slot_ == Slot::None) return ++skip_, true;
    return fail("invalid type: sequence");
  }
  bool end_array() override { return --skip_, true; }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (!objects_.back().insert(k).second) return fail("duplicate field `" + k + "`");
    slot_ = Slot::None;
    const auto& table = objects_.size() == 1 ? std::span<const KeyRow>(kTopKeys)
                                             : std::span<const KeyRow>(kUserKeys);
    for (const auto& row : table) {
      if (row.key == k) slot_ = row.slot;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (fault.empty()) fault = e.what();
    return false;
  }

 private:
  enum class Kind : std::uint8_t { Null, String, Integer, Other };

  bool fail(std::string why) {
    if (fault.empty()) fault = std::move(why);
    return false;
  }

  bool integer(std::optional<std::int64_t> v) {
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max()) {
      return value(Kind::Other, {}, 0);  // out of range: not an i32
    }
    return value(Kind::Integer, {}, *v);
  }

  // One scalar value; what it may be depends on the key it belongs to.
  bool value(Kind kind, std::string_view text, std::int64_t number) {
    if (skip_ > 0) return true;
    if (objects_.empty()) return fail("invalid type: expected struct AuthResponse");
    const Slot slot = std::exchange(slot_, Slot::None);
    auto text_slot = [&](std::optional<std::string>& out) {
      if (kind == Kind::Null) return true;
      if (kind != Kind::String) return fail("invalid type: expected a string");
      out.emplace(text);
      return true;
    };
    auto tier_slot = [&](std::optional<std::int32_t>& out) {
      if (kind == Kind::Null) return true;
      if (kind != Kind::Integer) return fail("invalid type: expected i32");
      out = static_cast<std::int32_t>(number);
      return true;
    };
    switch (slot) {
      case Slot::None:
        return true;
      case Slot::SessionId:
        if (kind != Kind::String) return fail("invalid type: sessionId must be a string");
        reply.session_id.assign(text);
        have_session_id = true;
        return true;
      case Slot::SessionCreated:
        return text_slot(reply.session_created);
      case Slot::User:
        if (kind == Kind::Null) return true;
        return fail("invalid type: expected struct AuthUser");
      case Slot::Email:
        return text_slot(reply.user->email);
      case Slot::Stock:
        return tier_slot(reply.user->stock_subscription);
      case Slot::Options:
        return tier_slot(reply.user->options_subscription);
      case Slot::Indices:
        return tier_slot(reply.user->indices_subscription);
      case Slot::InterestRate:
        return tier_slot(reply.user->interest_rate_subscription);
    }
    return true;
  }

  std::vector<std::set<std::string>> objects_;  // keys seen, per open object we read
  std::size_t skip_ = 0;                        // depth inside a skipped value
  Slot slot_ = Slot::None;
};

}  // namespace

std::size_t AuthUser::max_concurrent_requests() const {
  std::optional<std::int32_t> highest;
  for (const auto& tier : {stock_subscription, options_subscription, indices_subscription,
                           interest_rate_subscription}) {
    if (tier && (!highest || *tier > *highest)) highest = tier;
  }
  const std::int32_t t = highest.value_or(0);
  if (t >= 0 && t <= 3) return std::size_t{1} << t;
  observability::log::warn(
      "quotarch::auth::galdor",
      "Galdor auth reported unknown subscription tier; defaulting to Free=1 concurrent request",
      {{"tier_wire", t}});
  return 1;
}

vexa::Expected<AuthResponse, std::string> parse_auth_response(std::string_view body) {
  // The JSON reader skips a leading UTF-8 byte-order mark by itself; U+FEFF is not JSON
  // whitespace, so a body that starts with one is refused here.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return vexa::unexpected(std::string("expected value at line 1 column 1, found U+FEFF"));
  }
  ReplyReader reader;
  const bool ok = Json::sax_parse(body.begin(), body.end(), &reader,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok || !reader.fault.empty()) {
    return vexa::unexpected(reader.fault.empty() ? std::string("invalid reply") : reader.fault);
  }
  return std::move(reader.reply);
}

}  // namespace quotarch::auth::galdor
