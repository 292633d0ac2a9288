#pragma once

// The receiver of a streamed historical request: called once per parsed chunk, in stream order,
// with that chunk's records (possibly none). The records are borrowed for the call only. A
// handler cannot stop the stream; after a retry it sees the stream again from its first chunk.
// A C++ exception thrown by a handler ends the request with an error (no chunk is ever skipped
// silently).

#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace quotarch::hadrim::macros {

template <class Tick>
class ChunkHandler {
 public:
  virtual ~ChunkHandler() = default;
  virtual void on_chunk(std::span<const Tick> records) = 0;
};

namespace detail {

template <class Tick, class F>
class CallableChunkHandler final : public ChunkHandler<Tick> {
 public:
  explicit CallableChunkHandler(F f) : f_(std::move(f)) {}
  void on_chunk(std::span<const Tick> records) override { f_(records); }

 private:
  F f_;
};

}  // namespace detail

// A handler that calls `f(std::span<const Tick>)` for every chunk.
template <class Tick, class F>
std::shared_ptr<ChunkHandler<Tick>> make_chunk_handler(F f) {
  return std::make_shared<detail::CallableChunkHandler<Tick, std::decay_t<F>>>(std::move(f));
}

}  // namespace quotarch::hadrim::macros
