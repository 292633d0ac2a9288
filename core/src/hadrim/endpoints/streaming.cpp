#include "hadrim/endpoints/streaming.h"

#include <stdexcept>

// GCC 12 sees asio's aligned frame allocation and its matching delete as a mismatch once both
// are inlined here; they are the same allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quotarch::hadrim::macros {

Error rows_without_headers(std::uint64_t chunk_index, std::size_t rows) {
  return Error::decode_codec("chunk " + std::to_string(chunk_index) + " has " +
                             std::to_string(rows) +
                             " rows but no header list has been received: its columns are unknown");
}

Error handler_failed(std::uint64_t chunk_index, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error::config_internal("chunk handler failed on chunk " + std::to_string(chunk_index) +
                                ": " + what);
}

namespace {

asio::awaitable<Result<void>> run_streaming_body(std::shared_ptr<const HadrimClient> client,
                                                 EndpointBinding endpoint,
                                                 AnswerReader<void> reader) {
  const config::RetryPolicy policy = client->config().retry;
  auto request = run_counted_request(*client, endpoint.endpoint, "gRPC streaming request", [&] {
    return run_streaming_retry_loop(client->session_token(), policy, endpoint.endpoint,
                                    [&client, &endpoint, &reader](std::string session_id) {
                                      return run_attempt(*client, endpoint, std::move(session_id),
                                                         reader);
                                    });
  });
  co_return co_await std::move(request);
}

}  // namespace

asio::awaitable<Result<void>> run_streaming_request(std::shared_ptr<const HadrimClient> client,
                                                    EndpointBinding endpoint,
                                                    std::optional<config::Duration> timeout,
                                                    AnswerReader<void> reader,
                                                    std::shared_ptr<runtime::HandlerGate> gate) {
  return run_under_deadline(
      timeout, runtime::run_gated(std::move(gate),
                                  run_streaming_body(std::move(client), endpoint, reader)));
}

}  // namespace quotarch::hadrim::macros

#pragma GCC diagnostic pop
