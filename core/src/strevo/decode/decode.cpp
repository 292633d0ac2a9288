/*
 * Turns one frame, a code and its payload, into events, and manages the lifetime of the contracts
 * that tick events point to. `decode_frame` handles control frames itself and passes the four tick
 * codes to `decode_tick_frame`, which can also write straight into the ring. A CONTRACT frame
 * fills the table; later ticks find the contract through their id's entry in the delta state, or
 * get a placeholder. START, RESTART and STOP empty both tables. With a ring, a holder that is
 * replaced or cleared waits until the consumer has passed its last use, because published events
 * hold plain pointers to it.
 */
#include "strevo/decode/decode.h"

#include <algorithm>
#include <limits>
#include <string>

#include "auth/known_secrets.h"
#include "auth/utf8.h"
#include "error/error.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "strevo/protocol/be.h"
#include "strevo/protocol/wire.h"
#include "vexa/types/price.h"

namespace quotarch::strevo::decode {

namespace log = observability::log;
namespace metrics = observability::metrics;
using namespace events;
using vexa::types::enums::StreamMsgType;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";

// Constexpr, so that a message type's code can serve as a case label in `decode_frame`.
constexpr std::uint8_t c(StreamMsgType type) noexcept {
  return type.code();
}

// A function-local static, so all clients in the process share one limiter and its count. Each
// kind of fault has its own, so a flood of one does not use up the warnings of another.
log::RateLimiter& contract_misses() {
  static log::RateLimiter r;
  return r;
}
log::RateLimiter& invalid_price_types() {
  static log::RateLimiter r;
  return r;
}
log::RateLimiter& clock_failures() {
  static log::RateLimiter r;
  return r;
}

// The four tick kinds: code, label and the position of the price type (the values each row
// holds are the delta state's).
enum class TickKind : std::uint8_t { Quote, Trade, OpenInterest, Ohlcvc };
// A row of `kTicks`; `price_type` is an index into the decoded values, not a price type itself.
struct TickLayout {
  std::uint8_t code;
  std::string_view label;
  std::int8_t price_type;  // -1: the kind carries no price
};
// Indexed by `TickKind`, so the rows must stay in the order of the enum.
constexpr TickLayout kTicks[] = {
    {21, "quote", 9},
    {22, "trade", 14},
    {23, "open_interest", -1},
    {24, "ohlcvc", 7},
};

// Positions of a trade row's fields in its two wire forms.
struct TradeForm {
  std::uint8_t ms_of_day, sequence, size, condition, price, exchange, price_type, date;
};
// An 8-value row has its price at 4, price type at 6 and date at 7; a 16-value row has them at 9,
// 14 and 15. Reading a row with the wrong form would take other fields for the price and its type.
constexpr TradeForm kLongTrade{0, 1, 7, 6, 9, 8, 14, 15};
constexpr TradeForm kShortTrade{0, 1, 2, 3, 4, 5, 6, 7};

std::string_view label(TickKind k) {
  return kTicks[static_cast<int>(k)].label;
}

void count_event(std::string_view kind) {
  metrics::increment_counter(metrics::kStrevoEvents, {{"kind", kind}});
}
void count_decode_failure(std::string_view kind) {
  metrics::increment_counter(metrics::kStrevoDecodeFailures, {{"kind", kind}});
}

// Counts and warns about a price type that cannot be decoded.
[[gnu::noinline]] void invalid_price_type(std::string_view kind, std::string_view warn_kind, std::int32_t id,
                                          std::int32_t price_type) {
  // `kind` labels the metrics and `warn_kind` the log line. They differ for a bar derived from a
  // trade: counted as "ohlcvc", warned about as "ohlcvc_derived".
  count_decode_failure(kind);
  metrics::increment_counter(metrics::kStrevoInvalidPriceType, {{"kind", kind}});
  warn_invalid_price_type(warn_kind, id, price_type);
}

// False (counted and warned about) when the price type cannot be decoded.
bool check_price_type(std::string_view kind, std::string_view warn_kind, std::int32_t id,
                      std::int32_t price_type) {
  if (vexa::types::price::is_valid_price_type(price_type)) [[likely]] return true;
  invalid_price_type(kind, warn_kind, id, price_type);
  return false;
}

// A price of a type already checked.
[[gnu::always_inline]] inline double price(std::int32_t raw, std::int32_t price_type) {
  return vexa::types::price::decode_valid_price(raw, price_type);
}

// Reports a tick whose id has no contract; the tick itself is still emitted, under a placeholder.
void check_contract(const DecodeContext& ctx, const delta::IdEntry& e, TickKind kind, std::int32_t id) {
  if (e.contract != nullptr) return;
  // STOP empties the contract table, so ticks still on their way after it are bound to miss. The
  // cast drops fractions: 4.9 s after the close counts as 4 and stays quiet, 5.0 s is reported.
  // Quiet misses are not counted either.
  if (ctx.delta.closed_at &&
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->now() - *ctx.delta.closed_at)
              .count() <= 4) {
    return;
  }
  auto& misses = contract_misses();
  // `allow()` comes first so that the miss is counted even when warnings are switched off.
  if (misses.allow() && log::enabled(kTarget, log::Level::Warn)) {
    log::warn(kTarget, "no contract for ID (1 of every 1024 emitted across all StrevoClients in this process)",
              {{"contract_id", id}, {"kind", error::ours(label(kind))}, {"miss_count", misses.calls()}});
  }
}

// A bar event's fields from the accumulator.
template <class Out>
void push_bar(Out& out, const ContractRef* contract, const accumulator::OhlcvcAccumulator& a,
              std::uint64_t received) {
  // The four prices share the accumulator's one price type, which the caller must have checked
  // before.
  out.push_tick(std::in_place_type<Ohlcvc>, contract, a.ms_of_day, price(a.open, a.price_type),
                price(a.high, a.price_type), price(a.low, a.price_type), price(a.close, a.price_type), a.volume,
                a.count, a.date, received);
}

// The events of one tick frame, in order, into `out`: a DecodedFrame, or the ring's producer,
// which writes them straight into its slots. Each kind is a function of its own, never inlined
// into the dispatch of `decode_tick_frame`: the compiler's choice otherwise shifts with the size
// of unrelated code, and with it the speed of the socket-to-callback path.
template <TickKind kind, class Out>
[[gnu::noinline]] void decode_tick(std::span<const std::uint8_t> payload, std::uint64_t received, DecodeContext& ctx,
                                   Out& out) {
  // Constexpr because `layout.code` is a template argument below. For open interest `price_type`
  // is -1 and must not be used as an index.
  constexpr TickLayout layout = kTicks[static_cast<int>(kind)];
  const auto tick = ctx.delta.decode_tick<layout.code>(payload);
  if (!tick) {
    // A marker frame yields no event and is no failure. Any other undecodable row is counted and
    // leaves a `Skipped` in its place.
    if (!ctx.delta.marker()) {
      count_decode_failure(layout.label);
      out.push(Skipped{});
    }
    return;
  }
  const std::int32_t id = tick->contract_id;
  delta::IdEntry& e = *tick->entry;
  const std::int32_t* v = tick->values.data();
  check_contract(ctx, e, kind, id);

  // In the cases below, `return` means that the events are out, while `break` leads to the
  // `Skipped` at the end.
  switch (kind) {
    case TickKind::Quote: {
      // Both prices of the row, at 3 and 7, are scaled by this one type, so a single check covers
      // them. The type at 9 is not passed on, since the event carries decoded prices.
      const std::int32_t pt = v[layout.price_type];
      if (!check_price_type(layout.label, layout.label, id, pt)) break;
      count_event(layout.label);
      out.push_tick(std::in_place_type<Quote>, ctx.contracts.contract_or_placeholder(e, id), v[0], v[1], v[2],
                    price(v[3], pt), v[4], v[5], v[6], price(v[7], pt), v[8], v[10], received);
      return;
    }
    case TickKind::OpenInterest: {
      count_event(layout.label);
      out.push_tick(std::in_place_type<OpenInterest>, ctx.contracts.contract_or_placeholder(e, id), v[0], v[1], v[2],
                    received);
      return;
    }
    case TickKind::Ohlcvc: {
      const std::int32_t pt = v[layout.price_type];
      if (!check_price_type(layout.label, layout.label, id, pt)) break;
      count_event(layout.label);
      // The server's bar replaces whatever was derived from trades so far and marks the
      // accumulator initialised. Later trades build on it, so derived bars follow the server's own
      // figures.
      auto& acc = ctx.delta.accumulator(*tick);
      acc = accumulator::OhlcvcAccumulator{v[5], v[6], v[1], v[2], v[3], v[4], pt, v[8], v[0], true};
      push_bar(out, ctx.contracts.contract_or_placeholder(e, id), acc, received);
      return;
    }
    case TickKind::Trade: {
      // An odd count is only warned about; the row is still decoded, in the form chosen below.
      if (tick->n_data != 8 && tick->n_data != 16) {
        log::warn(kTarget, "unexpected trade field count (expected 8 or 16)",
                  {{"contract_id", id}, {"n_data", tick->n_data}});
      }
      // Up to 8 values are read as the short form, 9 or more as the long one: 8 gives
      // `kShortTrade`, 16 gives `kLongTrade`.
      const bool long_form = tick->n_data >= 9;
      const TradeForm& f = long_form ? kLongTrade : kShortTrade;
      const std::int32_t pt = v[f.price_type];
      if (!check_price_type(layout.label, layout.label, id, pt)) break;
      count_event(layout.label);
      const std::int32_t price_raw = v[f.price];
      const ContractRef* contract = ctx.contracts.contract_or_placeholder(e, id);
      if (long_form) {
        out.push_tick(std::in_place_type<Trade>, contract, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
                      price(price_raw, pt), v[10], v[11], v[12], v[13], v[15], received);
      } else {
        // The short form lacks eight of the long form's fields; zeros stand in for them so that
        // both forms make the same event.
        out.push_tick(std::in_place_type<Trade>, contract, v[f.ms_of_day], v[f.sequence], 0, 0, 0, 0, v[f.condition],
                      v[f.size], v[f.exchange], price(price_raw, pt), 0, 0, 0, 0, v[f.date], received);
      }
      // No bar is derived before the server has sent one for this accumulator: without
      // `initialised` there is no open, high, low or volume to continue from.
      accumulator::OhlcvcAccumulator* acc = ctx.derive_ohlcvc ? ctx.delta.find_accumulator(*tick) : nullptr;
      if (acc != nullptr && acc->initialised) {
        acc->process_trade(v[f.ms_of_day], price_raw, v[f.size], pt, v[f.date]);
        // The bar is decoded with the accumulator's price type, not the trade's, so it needs a
        // check of its own. If it fails, only the bar is dropped: the trade is already out, and no
        // `Skipped` follows.
        if (check_price_type(label(TickKind::Ohlcvc), "ohlcvc_derived", id, acc->price_type)) {
          push_bar(out, contract, *acc, received);
        }
      }
      return;
    }
  }
  out.push(Skipped{});  // an invalid price type
}

std::string payload_text(std::span<const std::uint8_t> payload) {
  return auth::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

void clear_tables(DecodeContext& ctx) {
  // The contracts hang on the delta state's entries, and `contracts.clear()` walks those entries
  // after this call to retire the holders, then drops the emptied ones.
  ctx.delta.clear();
  ctx.contracts.clear();
}

Result<control::ReqResponse> parse_req_response(std::span<const std::uint8_t> p) {
  // Two big-endian 32-bit integers: the bytes 00 00 00 07 00 00 00 02 are request 7 with result 2.
  // Bytes beyond the eighth are ignored.
  if (p.size() < 8) {
    return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ProtocolError,
                                          {"REQ_RESPONSE payload too short: ", p.size(), " bytes, expected 8"}));
  }
  const std::int32_t req_id = protocol::get_be32(p.data());
  const std::int32_t result = protocol::get_be32(p.data() + 4);
  // Only 0 to 3 are results; anything else, negative values included, is unknown.
  const auto type = StreamResponseType::from_code(result);
  if (!type) {
    return vexa::unexpected(Error::strevo(error::StrevoErrorKind::ProtocolError,
                                          {"unknown REQ_RESPONSE code: ", result}));
  }
  return control::ReqResponse{req_id, *type};
}

}  // namespace

void ContractTable::insert(std::int32_t id, ContractRef contract) {
  delta::IdEntry& e = delta_.entry(id);
  // A second assignment of an id gets a new holder instead of changing the old one in place, since
  // events not yet consumed may still point to the old one. `size_` grows only for an id that had
  // no contract.
  if (e.contract != nullptr) {
    retire_one(e.contract);
  } else {
    ++size_;
  }
  e.contract = new_holder(std::move(contract));
}

ContractHolder* ContractTable::new_placeholder(std::int32_t id) {
  // The cache is allocated at the first miss, and `clear` gives it back.
  if (placeholders_.empty()) placeholders_.resize(kPlaceholders);
  // A direct-mapped cache: the low bits of the id pick the slot, which needs `kPlaceholders` to be
  // a power of two. The unsigned cast gives negative ids a valid slot too. Two ids with the same
  // low bits evict each other, and the evicted holder is retired like any other.
  CachedPlaceholder& p = placeholders_[static_cast<std::uint32_t>(id) & (kPlaceholders - 1)];
  if (p.holder != nullptr) retire_one(p.holder);
  p = {id, new_holder(placeholder_contract(id))};
  return p.holder;
}

// Records the last use of the holder most recently handed out, which is known only after its
// events are published. With `pending_from_` at 40, a trade at 40 and its derived bar at 41, the
// next sequence is 42 and the last use 41. If nothing was published, the earlier last use stands.
// The ring is used unchecked, so `pending_` must stay null without one.
void ContractTable::settle() {
  if (pending_ == nullptr) return;
  if (const std::int64_t next = ring_->next_to_publish(); next > pending_from_) pending_->last_use = next - 1;
  pending_ = nullptr;
}

ContractHolder* ContractTable::new_holder(ContractRef contract) {
  // A last use of -1 means that no published event refers to the holder yet.
  auto* holder = new ContractHolder{std::move(contract), -1};
  ++live_;
  return holder;
}

// Frees every holder without asking how far the consumer is, so no event that points into the
// table may be read after this. The entries are reached through the delta state, which must still
// exist here.
ContractTable::~ContractTable() {
  delta_.for_each_entry([&](delta::IdEntry& e) {
    if (e.contract != nullptr) free_holder(std::exchange(e.contract, nullptr));
  });
  for (const CachedPlaceholder& p : placeholders_) {
    if (p.holder != nullptr) free_holder(p.holder);
  }
  for (const Retired& r : retired_) free_holder(r.holder);
}

void ContractTable::clear() {
  // Settled once and the consumer's position read once for the whole sweep. A position that has
  // grown stale meanwhile only delays a free, which `release_passed` below makes up for.
  settle();
  const std::int64_t consumed = ring_ ? ring_->consumed_through() : -1;
  delta_.for_each_entry([&](delta::IdEntry& e) {
    if (e.contract == nullptr) return;
    retire(e.contract, consumed);
    // `retire` may already have freed the holder, and `drop_empty_entries` below looks for entries
    // without one.
    e.contract = nullptr;
  });
  for (const CachedPlaceholder& p : placeholders_) {
    if (p.holder != nullptr) retire(p.holder, consumed);
  }
  // Swapping with an empty vector gives up the storage as well, which `clear()` on the vector
  // would keep.
  common::pages::Vector<CachedPlaceholder>().swap(placeholders_);
  delta_.drop_empty_entries();
  size_ = 0;
  release_passed();
}

void ContractTable::retire_one(ContractHolder* holder) {
  // The holder may be the pending one. Without settling first, its last use would be out of date
  // and it could be freed while a published event still points to it.
  settle();
  retire(holder, ring_ ? ring_->consumed_through() : -1);
}

void ContractTable::retire(ContractHolder* holder, std::int64_t consumed) {
  // Without a ring there is no consumer position to compare with, so the holder can't be freed
  // earlier. The list is no heap in this case, and `release_passed` leaves it alone.
  if (!ring_) {  // kept with its contract until the table goes
    retired_.push_back({std::numeric_limits<std::int64_t>::max(), holder});
    return;
  }
  // With the consumer through 41, a holder last used at 41 is freed now; one last used at 42 goes
  // on the heap.
  if (holder->last_use <= consumed) {
    free_holder(holder);
    return;
  }
  retired_.push_back({holder->last_use, holder});
  std::push_heap(retired_.begin(), retired_.end());
}

void ContractTable::free_holder(ContractHolder* holder) noexcept {
  delete holder;
  --live_;
}

// Frees the retired holders the consumer has passed; the list's own storage shrinks after a
// burst.
void ContractTable::release_passed() {
  if (!ring_) return;
  const std::int64_t consumed = ring_->consumed_through();
  // Stops at the first holder still in use, which relies on the heap keeping the lowest last use
  // at its front. The pointer is taken before `pop_heap` moves that element to the back.
  while (!retired_.empty() && retired_.front().last_use <= consumed) {
    ContractHolder* holder = retired_.front().holder;
    std::pop_heap(retired_.begin(), retired_.end());
    retired_.pop_back();
    free_holder(holder);
  }
  // Shrinks only a large list that is less than a quarter full, so that ordinary ups and downs do
  // not reallocate: a capacity of 8192 is given back below 2048 entries.
  if (retired_.capacity() > 4096 && retired_.size() < retired_.capacity() / 4) retired_.shrink_to_fit();
}

std::uint64_t contract_miss_count() noexcept {
  return contract_misses().calls();
}
std::uint64_t invalid_price_type_count() noexcept {
  return invalid_price_types().calls();
}
std::uint64_t clock_failure_count() noexcept {
  return clock_failures().calls();
}

void warn_invalid_price_type(std::string_view kind, std::int32_t contract_id,
                             std::int32_t price_type) {
  auto& r = invalid_price_types();
  // As with contract misses, `allow()` runs before the level check so that
  // `invalid_price_type_count` does not depend on the log level.
  if (r.allow() && log::enabled(kTarget, log::Level::Warn)) {
    log::warn(kTarget, "dropping STREVO frame: wire price_type outside 0..=MAX_PRICE_TYPE",
              {{"kind", error::ours(kind)},
               {"contract_id", contract_id},
               {"price_type", price_type},
               {"invalid_count", r.calls()}});
  }
}

ContractRef placeholder_contract(std::int32_t id) {
  auto c = std::make_shared<protocol::Contract>();
  // Id 42 becomes the symbol "__pending:42", so a consumer can tell an unassigned contract and
  // still see its id.
  c->symbol = "__pending:" + std::to_string(id);
  return c;
}

std::uint64_t received_at_ns(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) {
    auto& r = clock_failures();
    if (r.allow() && log::enabled(kTarget, log::Level::Warn)) {
      log::warn(kTarget, "wall clock before the Unix epoch",
                {{"failure_count", r.calls()},
                 {"error",
                  "the wall clock returned a time before the Unix epoch; received_at_ns falls "
                  "back to 0 for this frame; check the host's clock configuration"}});
    }
    return 0;
  }
  // Whole seconds and the rest are converted apart, so that the range can be checked before
  // multiplying. 1.5 s after the epoch gives 1 and 500000000, together 1500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping round. The largest time that fits is 18446744073 s and 709551615
  // ns, exactly `kMax`; with one nanosecond more the quotient falls to 18446744072 and `kMax` is
  // returned.
  if (s > (kMax - static_cast<std::uint64_t>(nanos)) / 1000000000u) return kMax;
  return s * 1000000000u + static_cast<std::uint64_t>(nanos);
}

template <class Out>
void decode_tick_frame(std::uint8_t code, std::span<const std::uint8_t> payload, std::uint64_t received,
                       DecodeContext& ctx, Out& out) {
  // The kinds in the order of their codes, QUOTE (21) first.
  switch (code - delta::kFirstTickCode) {
    case 0:
      return decode_tick<TickKind::Quote>(payload, received, ctx, out);
    case 1:
      return decode_tick<TickKind::Trade>(payload, received, ctx, out);
    case 2:
      return decode_tick<TickKind::OpenInterest>(payload, received, ctx, out);
    case 3:
      return decode_tick<TickKind::Ohlcvc>(payload, received, ctx, out);
    default:
      return;
  }
}
// The template's body is in this source file, so these two outputs are the ones that other sources
// can link against.
template void decode_tick_frame(std::uint8_t, std::span<const std::uint8_t>, std::uint64_t, DecodeContext&,
                                DecodedFrame&);
template void decode_tick_frame(std::uint8_t, std::span<const std::uint8_t>, std::uint64_t, DecodeContext&,
                                ring::Producer&);

DecodedFrame decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                          std::uint64_t received, DecodeContext& ctx) {
  // `decode_tick_frame` does not make this call, so a caller that goes straight to it has to see
  // to the release itself.
  ctx.contracts.release_consumed();
  DecodedFrame out;
  switch (code) {
    case c(StreamMsgType::Metadata): {
      std::string permissions = payload_text(payload);
      // Screening the text costs time, so it is done only when the line will be written. The event
      // carries the permissions unscreened.
      if (log::enabled(kTarget, log::Level::Trace)) {
        const error::ServerText shown = auth::known_secrets::screened(permissions, false);
        log::trace(kTarget, "received METADATA", {{"permissions", shown}});
      }
      ctx.authenticated.store(true);
      out.push(StrevoControl{control::LoginSuccess{std::move(permissions)}});
      return out;
    }
    case c(StreamMsgType::Connected):
      log::debug(kTarget, "STREVO server CONNECTED frame received");
      out.push(StrevoControl{control::Connected{}});
      return out;
    case c(StreamMsgType::Ping):
      // The payload is only a view of the frame's bytes, so the event takes a copy.
      out.push(StrevoControl{control::Ping{{payload.begin(), payload.end()}}});
      return out;
    case c(StreamMsgType::Error): {
      for (std::uint8_t b : payload) {
        // Control bytes other than 0x09 to 0x0D (tab, line feed, carriage return and the two
        // between) mark the payload as binary, and a single one drops the frame without an event.
        // An empty payload passes and gives an empty message.
        if (b <= 0x08 || (b >= 0x0E && b <= 0x1F)) {
          log::debug(kTarget, "skipping binary Error frame (replay boundary artifact)",
                     {{"len", payload.size()}});
          return out;
        }
      }
      // The event is an error too: it carries the text as the screen shows it.
      const error::ServerText message =
          auth::known_secrets::screened_payload(payload, payload.size());
      log::warn(kTarget, "server error", {{"message", message}});
      out.push(StrevoControl{control::ServerError{message.str()}});
      return out;
    }
    case c(StreamMsgType::Disconnected): {
      // The reason is a big-endian 16-bit code: the bytes 01 02 give 258. A shorter payload has no
      // code to read and counts as `Unspecified`.
      const RemoveReason reason =
          payload.size() < 2
              ? RemoveReason(RemoveReason::Unspecified)
              : RemoveReason::from_code(static_cast<std::uint16_t>((payload[0] << 8) | payload[1]));
      log::warn(kTarget, "server disconnected us", {{"reason", error::ours(reason.name())}});
      metrics::increment_counter(metrics::kStrevoDisconnects, {{"reason", reason.name()}});
      ctx.authenticated.store(false);
      // Any disconnect clears `authenticated`; only a permanent reason also asks for the shutdown.
      if (reason.is_permanent()) {
        log::error(kTarget, "permanent disconnect -- stopping", {{"reason", error::ours(reason.name())}});
        ctx.shutdown.store(true);
      }
      out.push(StrevoControl{control::Disconnected{reason}});
      return out;
    }
    case c(StreamMsgType::Reconnected):
      log::debug(kTarget, "STREVO server RECONNECTED frame received");
      out.push(StrevoControl{control::ReconnectedServer{}});
      return out;
    case c(StreamMsgType::Contract): {
      auto parsed = protocol::wire::parse_contract_message(payload);
      if (!parsed) {
        // The fault may quote the frame's bytes: the server's text, screened.
        const auto text = auth::known_secrets::screened(parsed.error().to_string(), false);
        log::warn(kTarget, "failed to parse CONTRACT message", {{"error", text}});
        out.push(StrevoControl{control::Error{"failed to parse CONTRACT message: " + text.str()}});
        return out;
      }
      // The table and the event share this one immutable contract, so neither can change it under
      // the other.
      auto contract = std::make_shared<const protocol::Contract>(std::move(parsed->second));
      if (log::enabled(kTarget, log::Level::Debug)) {
        const auto shown = auth::known_secrets::screened(protocol::debug_string(*contract), false);
        log::debug(kTarget, "contract assigned", {{"id", parsed->first}, {"contract", shown}});
      }
      // Copied here and moved only into the event below; the other order would put an empty
      // pointer into the table.
      ctx.contracts.insert(parsed->first, contract);
      out.push(StrevoControl{control::ContractAssigned{parsed->first, std::move(contract)}});
      return out;
    }
    case c(StreamMsgType::Quote):
    case c(StreamMsgType::Trade):
    case c(StreamMsgType::OpenInterest):
    case c(StreamMsgType::Ohlcvc):
      decode_tick_frame(code, payload, received, ctx, out);
      return out;
    case c(StreamMsgType::Start):
      log::info(kTarget, "market open signal received");
      clear_tables(ctx);
      out.push(StrevoControl{control::MarketOpen{}});
      return out;
    case c(StreamMsgType::Restart):
      log::info(kTarget, "STREVO server RESTART frame received");
      clear_tables(ctx);
      out.push(StrevoControl{control::Restart{}});
      return out;
    case c(StreamMsgType::Stop):
      log::info(kTarget, "market close signal received");
      // Noted because the clear that follows forgets the contracts: `check_contract` measures its
      // quiet time for late ticks from here.
      ctx.delta.closed_at = ctx.clock->now();
      clear_tables(ctx);
      out.push(StrevoControl{control::MarketClose{}});
      return out;
    case c(StreamMsgType::ReqResponse): {
      auto parsed = parse_req_response(payload);
      if (!parsed) {
        const auto text = auth::known_secrets::screened(parsed.error().to_string(), false);
        log::warn(kTarget, "failed to parse REQ_RESPONSE", {{"error", text}});
        out.push(StrevoControl{control::Error{"failed to parse REQ_RESPONSE: " + text.str()}});
        return out;
      }
      log::debug(kTarget, "subscription response",
                 {{"req_id", parsed->req_id}, {"result", error::ours(parsed->result.name())}});
      out.push(StrevoControl{*parsed});
      return out;
    }
    default:
      log::warn(kTarget, "unrecognized STREVO frame code",
                {{"code", code}, {"payload_len", payload.size()}});
      // An unknown code is handed on with a copy of its payload and changes no state, so the
      // stream goes on after it.
      out.push(StrevoControl{control::UnknownFrame{code, {payload.begin(), payload.end()}}});
      return out;
  }
}

}  // namespace quotarch::strevo::decode
