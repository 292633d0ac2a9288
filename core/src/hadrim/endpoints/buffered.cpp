/*
 * Runs a historical request's attempts through layers of lazy coroutines: the optional deadline is
 * outermost, then the counted and permitted request, then the retry loop, then single attempts.
 * The endpoint binding supplies the call, and the reader consumes its response, leaving whatever
 * the result needs in its own state. Unary and streamed requests share this path and differ in the
 * retry loop, the finishing step and the handler gate. The parameters and the reader's state are
 * borrowed through raw pointers, so both must outlive the returned awaitable.
 */
#include "hadrim/endpoints/buffered.h"

#include "hadrim/endpoints/streaming.h"
#include "runtime/handler_gate.h"
#include "runtime/time.h"

namespace quotarch::hadrim::macros {

// Nanoseconds are cut to whole milliseconds: 1 s and 2,999,999 ns give 1000 + 2 = 1002.
std::uint64_t deadline_ms(const config::Duration& d) noexcept {
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(d.secs, std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::uint64_t{d.nanos / 1'000'000}, &ms)) {
    // Either step can overflow, the multiplication by 1000 or the addition, and both end in the
    // maximum rather than a small wrapped value.
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ms;
}

asio::awaitable<Result<void>> run_under_deadline(std::optional<config::Duration> timeout,
                                                 asio::awaitable<Result<void>> body) {
  try {
    using Clock = std::chrono::steady_clock;
    // This must come before the signed cast below, which relies on oversized timeouts having been
    // dropped here.
    if (timeout && timeout->to_chrono() >= Clock::time_point::max() - Clock::now()) timeout.reset();
    if (!timeout) co_return co_await std::move(body);
    // A zero deadline has passed before the body could start: it never runs, nothing is sent.
    if (timeout->secs == 0 && timeout->nanos == 0) co_return vexa::unexpected(Error::timeout(0));
    // A nonzero timeout under one millisecond becomes 0 here, which is why the zero test above
    // looks at the seconds and nanoseconds themselves.
    const std::uint64_t ms = deadline_ms(*timeout);
    const auto bound = std::chrono::milliseconds(static_cast<std::int64_t>(ms));  // fits: see above
    auto bounded = runtime::run_with_optional_deadline(bound, std::move(body));
    auto out = co_await std::move(bounded);
    // There are two layers of result: an empty outer one means the deadline expired, while the
    // inner one is the body's own success or error.
    if (!out) co_return vexa::unexpected(Error::timeout(ms));
    co_return std::move(*out);
  } catch (const std::bad_alloc&) {
    co_return vexa::unexpected(Error::out_of_memory());
  }
}

namespace {

// One attempt of a request (unary or streamed): the endpoint's call (see EndpointBinding), the
// channel held until the response has been read, and the response read by `reader`.
template <class T>
asio::awaitable<Result<T>> run_attempt(const HadrimClient& client, const EndpointBinding& endpoint,
                                       std::string session_id, const AnswerReader<T>& reader) {
  // The channel's claim ends with the response, before the attempt is classified.
  std::optional<ChannelPool::Pick> pick;
  // `open` fills `pick` through the reference, so the channel claim lives in this frame while the
  // call and the read are suspended. The early error returns release it through the destructor.
  auto opened = endpoint.open(client, endpoint.params, std::move(session_id), pick);
  if (!opened) co_return vexa::unexpected(std::move(opened.error()));
  auto call = co_await std::move(*opened);
  if (!call) co_return vexa::unexpected(Error::from(std::move(call).error()));
  auto answer = reader.read(reader.state, std::move(*call), client.config().hadrim.max_message_size);
  auto out = co_await std::move(answer);
  pick.reset();
  co_return out;
}

// run_counted_request (its DEBUG `event`) over `retry_loop` (run_unary_retry_loop or
// run_streaming_retry_loop), whose attempts are run_attempt of `endpoint` read by `reader`; then
// `finish` of the loop's success.
template <class T, class RetryLoop, class Finish>
asio::awaitable<Result<void>> run_counted_attempts(std::shared_ptr<const HadrimClient> client,
                                                   EndpointBinding endpoint,
                                                   AnswerReader<T> reader, observability::log::Text event,
                                                   RetryLoop retry_loop, Finish finish) {
  const config::RetryPolicy policy = client->config().retry;
  // The lambdas capture this coroutine's by-value parameters and `policy` by reference; they stay
  // valid because this frame awaits the request to its end. The session token is read only when
  // the loop starts, after any wait for a permit.
  auto request = run_counted_request(
      *client, endpoint.endpoint, event,
      [&] {
        return retry_loop(client->session_token(), policy, endpoint.endpoint,
                          [&client, &endpoint, &reader](std::string session_id) {
                            return run_attempt(*client, endpoint, std::move(session_id), reader);
                          });
      },
      finish);
  co_return co_await std::move(request);
}

}  // namespace

asio::awaitable<Result<void>> run_unary_request(std::shared_ptr<const HadrimClient> client,
                                                EndpointBinding endpoint,
                                                std::optional<config::Duration> timeout,
                                                AnswerReader<Answered> reader,
                                                Result<void> (*finish)(void*, const HadrimClient&)) {
  // Taken before `client` is moved away; the object stays alive because the frame of
  // run_counted_attempts owns the shared pointer while `finished` can run.
  const HadrimClient& c = *client;
  // Moves even from lvalues, which is harmless for the const policy and the endpoint's string
  // view: both are merely copied.
  auto loop = [](auto&&... args) { return run_unary_retry_loop(std::move(args)...); };
  // The argument can be ignored, since run_counted_request calls this only after a successful
  // loop.
  auto finished = [finish, &c, state = reader.state](Result<Answered>) { return finish(state, c); };
  return run_under_deadline(timeout, run_counted_attempts(std::move(client), endpoint, reader,
                                                          "gRPC request", loop, finished));
}

asio::awaitable<Result<void>> run_streaming_request(std::shared_ptr<const HadrimClient> client,
                                                    EndpointBinding endpoint,
                                                    std::optional<config::Duration> timeout,
                                                    AnswerReader<void> reader,
                                                    std::shared_ptr<runtime::HandlerGate> gate) {
  auto loop = [](auto&&... args) { return run_streaming_retry_loop(std::move(args)...); };
  // The gate sits inside the deadline, so an expiry drops the gated run as a whole, not the
  // attempts beneath it directly.
  return run_under_deadline(
      timeout, runtime::run_gated(std::move(gate),
                                  run_counted_attempts(std::move(client), endpoint, reader,
                                                       "gRPC streaming request", loop,
                                                       KeepResult{})));
}

}  // namespace quotarch::hadrim::macros
