#pragma once

// The receiver of a streamed historical request: called once per parsed chunk, in stream order,
// with that chunk's records (possibly none). The records are borrowed until the returned
// awaitable completes; the request reads the next chunk only then, so calls never overlap. A
// handler may hand the chunk to another thread and complete when that thread is done with it
// (the Python handlers do). A handler cannot stop the stream; after a retry it sees the stream
// again from its first chunk. A C++ exception thrown by a handler ends the request with an error
// (no chunk is ever skipped silently); a cancelled wait inside a handler ends the request as
// cancelled. A handler that runs its calls on another thread marks each call with its gate
// (enter/leave): a drop of the request (its deadline, a cancel) then never interrupts a call
// and is passed on at the request's next wait, and no call starts after it. A call its gate
// refuses (enter() false) ends the request as dropped, whatever the handler does then: it may
// simply return. A handler serves one request at a time, and any number of them in turn: each
// request gets a gate of its own, so one dropped request leaves the next one untouched. A
// request started with a handler that is still serving another one is refused at once with an
// error (Config/Internal, "chunk handler is already serving a request: ..."); the running
// request is not disturbed. Use one handler per concurrent request.

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "runtime/handler_gate.h"

namespace quotarch::hadrim::macros {

template <class Tick>
class ChunkHandler {
 public:
  virtual ~ChunkHandler() = default;
  virtual asio::awaitable<void> on_chunk(std::span<const Tick> records) = 0;
  // The gate of the request being served; read on the request's side.
  const std::shared_ptr<runtime::HandlerGate>& gate() const noexcept { return gate_; }

  // Holds the handler for one request, from its start to its end (see claim()).
  class Claim {
   public:
    Claim() = default;
    explicit Claim(std::shared_ptr<ChunkHandler> h) : h_(std::move(h)) {}
    Claim(Claim&& o) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (h_ != nullptr) h_->busy_.store(false, std::memory_order_release);
    }
    explicit operator bool() const noexcept { return h_ != nullptr; }

   private:
    std::shared_ptr<ChunkHandler> h_;  // keeps the handler until the flag is given back
  };

  // A request starts: it takes the handler for itself, or gets an empty claim when another
  // request holds it. A claimed request's gate is a fresh one, so an earlier request's drop
  // never reaches it; a dropped request waits for its running call before it ends.
  static Claim claim(const std::shared_ptr<ChunkHandler>& handler) {
    if (handler->busy_.exchange(true, std::memory_order_acq_rel)) return Claim();
    handler->gate_ = std::make_shared<runtime::HandlerGate>();
    return Claim(handler);
  }

 private:
  std::atomic<bool> busy_{false};
  std::shared_ptr<runtime::HandlerGate> gate_ = std::make_shared<runtime::HandlerGate>();
};

namespace detail {

template <class Tick, class F>
class CallableChunkHandler final : public ChunkHandler<Tick> {
 public:
  explicit CallableChunkHandler(F f) : f_(std::move(f)) {}
  asio::awaitable<void> on_chunk(std::span<const Tick> records) override {
    f_(records);
    co_return;
  }

 private:
  F f_;
};

}  // namespace detail

// A handler that calls `f(std::span<const Tick>)` for every chunk, on the request's thread.
template <class Tick, class F>
std::shared_ptr<ChunkHandler<Tick>> make_chunk_handler(F f) {
  return std::make_shared<detail::CallableChunkHandler<Tick, std::decay_t<F>>>(std::move(f));
}

}  // namespace quotarch::hadrim::macros
