#pragma once

// The channel pool: the historical client's HTTP/2 channels for its whole life. Every call
// attempt asks `next()` for the channel with the fewest calls in flight and keeps the returned
// claim until the attempt ends. Each channel carries the decoder handle of ring i mod W, so its
// responses are decoded on that stage-1 ring; the pool keeps the decoder pool alive and releases
// it after the channels.
//
// The pool is written over the small part of a channel it uses, which the channel type
// provides:
//   static std::shared_ptr<Ch> into_shared(std::unique_ptr<Ch>)  // shared handle + weak self
//   const InFlightCounter& in_flight_counter() const              // the channel's load
//   void set_decoder(std::shared_ptr<const decoder_pool::DecoderHandle>)
//   void retire()                                                 // the pool lets go of it

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "grpc/decoder_pool.h"

namespace quotarch::grpc::pool {

// A channel's load: calls (and pool claims) in flight on it.
using InFlightCounter = std::shared_ptr<std::atomic<std::size_t>>;

// One unit of a channel's in-flight count, taken over with the count already raised; lowered
// exactly once, when released or destroyed. Move-only; one reference-count increment to make.
class InFlightClaim {
 public:
  static InFlightClaim adopt(InFlightCounter raised) noexcept {
    return InFlightClaim(std::move(raised));
  }
  InFlightClaim(InFlightClaim&& o) noexcept : counter_(std::move(o.counter_)) {}
  InFlightClaim& operator=(InFlightClaim&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::move(o.counter_);
    }
    return *this;
  }
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  ~InFlightClaim() { release(); }

  // Lowers the count now; later calls do nothing.
  void release() noexcept {
    if (counter_) std::exchange(counter_, nullptr)->fetch_sub(1, std::memory_order_acq_rel);
  }
  bool held() const noexcept { return counter_ != nullptr; }

 private:
  explicit InFlightClaim(InFlightCounter c) noexcept : counter_(std::move(c)) {}
  InFlightCounter counter_;
};

template <class Ch>
concept PoolChannel = requires(Ch& ch, const Ch& cch, std::unique_ptr<Ch> owned,
                               std::shared_ptr<const decoder_pool::DecoderHandle> decoder) {
  { Ch::into_shared(std::move(owned)) } -> std::same_as<std::shared_ptr<Ch>>;
  { cch.in_flight_counter() } -> std::convertible_to<const InFlightCounter&>;
  ch.set_decoder(std::move(decoder));
  ch.retire();
};

// Scans from the start position c mod n (n > 0) for the strictly lowest count (ties go to the
// first met walking forward): the index and the count seen.
template <class CounterAt>
std::pair<std::size_t, std::size_t> least_loaded(std::size_t c, std::size_t n,
                                                 CounterAt&& counter) {
  const std::size_t start = c % n;
  std::size_t best = start;
  std::size_t min = counter(start).load(std::memory_order_acquire);
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const std::size_t count = counter(i).load(std::memory_order_acquire);
    if (count < min) {
      best = i;
      min = count;
    }
  }
  return {best, min};
}

// Scans as least_loaded does, claims the index found by raising its count, and accepts when the
// count seen by the claim is not above the scanned minimum. A lost claim is undone and the scan
// repeated, at most three times; after the fourth loss the start position is claimed
// unconditionally. Returns the index whose count now holds this caller's unit. `counter(i)`
// gives channel i's atomic counter.
template <class CounterAt>
std::size_t claim_least_loaded(std::size_t c, std::size_t n, CounterAt&& counter) {
  constexpr int kClaims = 4;
  if (n == 1) {
    counter(0).fetch_add(1, std::memory_order_acq_rel);
    return 0;
  }
  const std::size_t start = c % n;
  for (int attempt = 0; attempt < kClaims; ++attempt) {
    const auto [best, min] = least_loaded(start, n, counter);
    if (counter(best).fetch_add(1, std::memory_order_acq_rel) <= min) return best;
    counter(best).fetch_sub(1, std::memory_order_acq_rel);  // another caller got there first
  }
  counter(start).fetch_add(1, std::memory_order_acq_rel);
  return start;
}

namespace detail {
// Ends the process: an empty pool is a programming error of the caller.
[[noreturn]] void empty_pool();
}  // namespace detail

template <PoolChannel Ch>
class BasicChannelPool {
 public:
  struct Pick {
    const std::shared_ptr<Ch>& channel;  // the pool's handle; valid while the pool lives
    InFlightClaim token;                 // keep for the attempt, release when it ends
  };

  // Takes over the opened channels (never empty) and the decoder pool; channel i gets a copy of
  // decoder handle i mod the number of stage-1 rings, then moves into its shared handle.
  static BasicChannelPool from_channels_with_decoders(std::vector<std::unique_ptr<Ch>> channels,
                                                      decoder_pool::DecoderPool decoders) {
    if (channels.empty()) detail::empty_pool();
    auto inner = std::make_shared<Inner>(std::move(decoders));
    const auto& handles = inner->decoders.handles();
    inner->channels.reserve(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
      channels[i]->set_decoder(
          std::make_shared<const decoder_pool::DecoderHandle>(handles[i % handles.size()]));
      inner->channels.push_back(Ch::into_shared(std::move(channels[i])));
    }
    return BasicChannelPool(std::move(inner));
  }

  // The least loaded channel and a claim on it. Lock-free, never blocks, allocates nothing.
  Pick next() const {
    const std::size_t c = inner_->cursor.fetch_add(1, std::memory_order_relaxed);
    const auto& channels = inner_->channels;
    const std::size_t i = claim_least_loaded(
        c,
        channels.size(), [&](std::size_t k) -> auto& { return *channels[k]->in_flight_counter(); });
    return Pick{channels[i], InFlightClaim::adopt(channels[i]->in_flight_counter())};
  }

  // The channel next() would pick now, without claiming it: where a call that is about to pick
  // is best started (its connection's thread), when nothing else picks in between.
  const std::shared_ptr<Ch>& peek() const noexcept {
    const auto& channels = inner_->channels;
    const std::size_t c = inner_->cursor.load(std::memory_order_relaxed);
    return channels[least_loaded(c, channels.size(), [&](std::size_t k) -> auto& {
                      return *channels[k]->in_flight_counter();
                    }).first];
  }

  const std::vector<std::shared_ptr<Ch>>& channels() const noexcept { return inner_->channels; }
  const decoder_pool::DecoderPool& decoders() const noexcept { return inner_->decoders; }

 private:
  struct Inner {
    explicit Inner(decoder_pool::DecoderPool d) : decoders(std::move(d)) {}
    // The channels go before the decoder pool, whose drop closes it and joins its threads; a
    // response stream that outlives them keeps its handle copy but waits for nothing. Each is
    // retired first: a task of its own that holds it (a reconnect) lets go of it at once
    // instead of when that task would have ended.
    ~Inner() {
      for (const auto& ch : channels) ch->retire();
      channels.clear();
    }
    std::vector<std::shared_ptr<Ch>> channels;
    std::atomic<std::size_t> cursor{0};
    decoder_pool::DecoderPool decoders;
  };
  explicit BasicChannelPool(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace quotarch::grpc::pool
