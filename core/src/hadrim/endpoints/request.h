#pragma once

// What the generated builders need to name the request that runs them. The request itself is
// in hadrim/endpoints/buffered.h and hadrim/endpoints/streaming.h, instantiated once per builder
// in the generated source, where the client is a complete type.

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "error/error.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "hadrim/tick_buffer.h"

namespace quotarch::hadrim {
class HadrimClient;
}

namespace quotarch::hadrim::endpoints {

// The buffered request of builder B: every record of the response, in the order sent, or one
// error. Nothing runs before the first resume. Defined in hadrim/endpoints/buffered.h.
template <class B>
asio::awaitable<Result<Records<typename B::Tick>>> run_buffered(
    std::shared_ptr<const HadrimClient> client, typename B::Params params);

// The streamed request of builder B: every chunk's records to `handler`, in the order sent, then
// success or one error. Nothing runs before the first resume. Defined in
// hadrim/endpoints/streaming.h.
template <class B>
asio::awaitable<Result<void>> run_streaming(
    std::shared_ptr<const HadrimClient> client, typename B::Params params,
    std::shared_ptr<macros::ChunkHandler<typename B::Tick>> handler);

}  // namespace quotarch::hadrim::endpoints
