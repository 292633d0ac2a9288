/*
 * Reads a server-streaming response as a sequence of decoded items, pulled one at a time through
 * next(). Body chunks go into the accumulator, whole frames come out of it and pass through the
 * codec, and once the data ends the trailers decide between a clean end and an error. The read
 * state moves from Data to Trailers to Done; a failure goes straight to Done, after which next()
 * yields nothing. A deadline, if set, is one fixed instant for the whole stream, not a limit on
 * each wait.
 */
#include "grpc/stream.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "common/deadline.h"
#include "grpc/grpc_timeout.h"
#include "grpc/status.h"
#include "runtime/time.h"

namespace quotarch::grpc::stream {

using channel::ChannelError;
using Clock = std::chrono::steady_clock;

// The accumulator and the codec get the same size limit.
ServerStreaming::ServerStreaming(std::optional<connection::ResponseBody> body,
                                 std::size_t max_message_size)
    : body_(std::move(body)), acc_(max_message_size), codec_(max_message_size) {}

ServerStreaming ServerStreaming::with_codec(connection::ResponseBody body,
                                            std::size_t max_message_size) {
  return ServerStreaming(std::move(body), max_message_size);
}

ServerStreaming ServerStreaming::with_deadline_and_codec(connection::ResponseBody body,
                                                         const config::Duration& timeout,
                                                         std::size_t max_message_size) {
  ServerStreaming s(std::move(body), max_message_size);
  // The timeout becomes an absolute instant here, so time the caller spends between calls of
  // next() counts against it. The millisecond value serves only to fill the DeadlineExceeded
  // error.
  s.deadline_ = common::deadline_from_now(timeout.to_chrono());
  s.deadline_ms_ = channel::duration_ms(timeout);
  return s;
}

ServerStreaming ServerStreaming::ended() {
  return ServerStreaming(std::nullopt, 0);
}

// The explicit order replaces the reverse-of-declaration order of members: the body and the
// buffered bytes go first, so the in-flight claim is still held while the body is torn down.
ServerStreaming::~ServerStreaming() {
  body_.reset();
  acc_ = codec::FrameAccumulator(0);
  deadline_.reset();
  in_flight_.reset();
  decoder_.reset();
  reconnect_.reset();
}

void ServerStreaming::set_decoder(std::shared_ptr<const decoder_pool::DecoderHandle> decoder) {
  decoder_ = std::move(decoder);
}

void ServerStreaming::set_in_flight_token(pool::InFlightClaim token) {
  in_flight_.reset();
  in_flight_.emplace(std::move(token));
}

ServerStreaming ServerStreaming::with_decoder(
    std::shared_ptr<const decoder_pool::DecoderHandle> decoder) && {
  set_decoder(std::move(decoder));
  return std::move(*this);
}

ServerStreaming ServerStreaming::with_in_flight_token(pool::InFlightClaim token) && {
  set_in_flight_token(std::move(token));
  return std::move(*this);
}

void ServerStreaming::set_reconnect_handle(reconnect::ReconnectHandle handle) {
  reconnect_.emplace(std::move(handle));
}

// Setting Done makes an error the last item: the following next() skips the reading steps and
// returns nullopt.
ServerStreaming::Item ServerStreaming::fail(ChannelError e) {
  state_ = ReadState::Done;
  return vexa::unexpected(std::move(e));
}

// A closed connection also triggers the reconnect handle, if one was set. This stream is not
// resumed: the caller still gets the error.
ServerStreaming::Item ServerStreaming::fail_h2(const connection::H2Error& e) {
  auto err = channel::classify_h2_error_ref(e);
  if (err.is_connection_closed() && reconnect_) reconnect_->trigger();
  return fail(std::move(err));
}

bool ServerStreaming::deadline_passed() const noexcept {
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<std::chrono::milliseconds> ServerStreaming::time_left() const noexcept {
  if (!deadline_) return std::nullopt;
  const auto left = *deadline_ - Clock::now();
  // Rounded up, so the wait never ends before the deadline.
  return std::chrono::ceil<std::chrono::milliseconds>(left < Clock::duration::zero()
                                                          ? Clock::duration::zero()
                                                          : left);
}

asio::awaitable<std::optional<ServerStreaming::Item>> ServerStreaming::next() {
  for (;;) {
    if (state_ != ReadState::Done) {
      // Buffered frames are served before the deadline or the body is looked at: a chunk holding
      // three frames answers three calls without a wait, even if the deadline passes meanwhile.
      auto frame = acc_.next_frame();
      if (!frame) co_return fail(ChannelError::Codec{std::move(frame).error()});
      if (*frame) {
        auto decoded = codec_.decode(**frame);
        if (!decoded) co_return fail(ChannelError::Codec{std::move(decoded).error()});
        co_return Item(std::move(**decoded));
      }
      if (deadline_passed()) co_return fail(ChannelError::DeadlineExceeded{deadline_ms_});
    }
    if (!body_) co_return std::nullopt;

    if (state_ == ReadState::Data) {
      auto waiting = runtime::run_with_optional_deadline(time_left(), body_->data());
      auto event = co_await std::move(waiting);
      if (!event) co_return fail(ChannelError::DeadlineExceeded{deadline_ms_});
      if (auto* chunk = std::get_if<Bytes>(&*event)) {
        // The size must be read before the push moves the chunk away. Releasing it reopens the
        // HTTP/2 flow-control window, without which the server would in time have to stop sending;
        // as the body is read only inside next(), the window follows the caller's pace.
        body_->release_capacity(chunk->size());
        acc_.push(std::move(*chunk));
        continue;
      }
      if (std::holds_alternative<connection::EndOfData>(*event)) {
        state_ = ReadState::Trailers;
        continue;
      }
      co_return fail_h2(std::get<connection::H2Error>(*event));
    }

    if (state_ == ReadState::Trailers) {
      auto waiting = runtime::run_with_optional_deadline(time_left(), body_->trailers());
      auto event = co_await std::move(waiting);
      if (!event) co_return fail(ChannelError::DeadlineExceeded{deadline_ms_});
      if (auto* e = std::get_if<connection::H2Error>(&*event)) co_return fail_h2(*e);
      if (std::holds_alternative<connection::NoTrailers>(*event)) {
        // The end of the data alone is not success: without trailers the call fails, even if every
        // message arrived whole.
        co_return fail(ChannelError::StatusParse{status::StatusParseError{
            status::StatusParseError::Missing{}}});
      }
      state_ = ReadState::Done;
      auto trailers = std::move(std::get<HeaderList>(*event));
      // Checked before the status, so a body cut off inside a frame is reported as a Codec error
      // even when the trailers say 0, and in place of an Rpc error when they do not.
      if (auto mid_frame = acc_.finish()) co_return fail(ChannelError::Codec{std::move(*mid_frame)});
      auto st = status::Status::from_trailers(trailers);
      if (!st) co_return fail(ChannelError::StatusParse{std::move(st).error()});
      if (!st->ok()) co_return fail(ChannelError::Rpc{std::move(*st)});
      co_return std::nullopt;
    }

    co_return std::nullopt;  // Done
  }
}

}  // namespace quotarch::grpc::stream
