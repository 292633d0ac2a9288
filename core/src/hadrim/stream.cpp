#include "hadrim/stream.h"

#include <algorithm>

#include "auth/known_secrets.h"
#include "hadrim/decode/transport.h"

namespace quotarch::hadrim::stream {

namespace {

constexpr std::size_t kBytesPerRow = 64;

// How much of each header list the drift error quotes: two lists and the words around them stay
// under 4 KiB of text.
constexpr std::size_t kHeaderListChars = 1500;

// A header list as the server sent it, joined by ",", as an error quotes it: screened once and
// bounded. Each name is read in the list as it is alone (no escape takes in a ",", a base64 run
// ends there, UTF-16 is read from either byte), so the names are not searched again apart. Only
// what the screen reads is joined.
error::ServerText screened_list(const std::vector<std::string>& names) {
  using auth::known_secrets::Screen;
  std::string out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    total += names[i].size() + (i != 0 ? 1 : 0);
    if (out.size() > Screen::kReadBytes) continue;
    if (i != 0) out.push_back(',');
    out.append(std::string_view(names[i]).substr(0, Screen::kReadBytes + 1 - out.size()));
  }
  return Screen::text(out, total, {}, kHeaderListChars);
}

}  // namespace

namespace detail {

Error header_drift(std::uint64_t chunk_index, const std::vector<std::string>& first,
                   const std::vector<std::string>& chunk) {
  return Error::decode_codec({"chunk ", chunk_index,
                              " headers drifted from first-chunk schema; first: [",
                              screened_list(first), "]; chunk: [", screened_list(chunk), "]"});
}

std::size_t announced_rows(std::int32_t original_size, std::size_t max) noexcept {
  if (original_size <= 0) return 0;
  return std::min(static_cast<std::size_t>(original_size), max) / kBytesPerRow;
}

}  // namespace detail

asio::awaitable<Result<proto::DataTable>> decode_chunk(
    proto::ResponseData chunk, const grpc::decoder_pool::DecoderHandle* handle, std::size_t max,
    std::shared_ptr<decode::transport::PayloadConverter> converter) {
  if (handle == nullptr) co_return decode::transport::decode_response(chunk, max, converter.get());
  auto submitting = submit_chunk(std::move(chunk), *handle, max, std::move(converter));
  auto reply = co_await std::move(submitting);
  if (!reply) co_return vexa::unexpected(std::move(reply.error()));
  auto receiving = receive_chunk(*reply);
  co_return co_await std::move(receiving);
}

asio::awaitable<Result<grpc::decoder_pool::ReplyReceiver>> submit_chunk(
    proto::ResponseData chunk, const grpc::decoder_pool::DecoderHandle& handle, std::size_t max,
    std::shared_ptr<decode::transport::PayloadConverter> converter) {
  auto submitted = handle.submit(std::move(chunk), max, std::move(converter));
  auto reply = co_await std::move(submitted);
  if (!reply) {
    // A pool closed under a stream that outlived its client: the stream's connection is gone.
    const auto kind = reply.error().closed ? error::TransportErrorKind::ConnectionClosed
                                           : error::TransportErrorKind::DecoderPoisoned;
    co_return vexa::unexpected(Error::transport(
        kind, {"hadrim decoder pool rejected submission: ", error::ours(reply.error().to_string())}));
  }
  co_return std::move(*reply);
}

bool DecodeHere::take(const proto::ResponseData& chunk) noexcept {
  // A chunk whose size nothing states is not small: it may hold up to the cap.
  const std::optional<std::size_t> bytes = decode::transport::payload_size_bound(chunk);
  if (left_ == 0 || !bytes || *bytes > left_) {
    left_ = 0;
    return false;
  }
  left_ -= *bytes;
  return true;
}

asio::awaitable<Result<proto::DataTable>> receive_chunk(grpc::decoder_pool::ReplyReceiver& reply) {
  // A reply already in is taken without a trip through the scheduler.
  if (auto now = reply.try_recv()) co_return std::move(*now);
  auto table = co_await reply.recv();
  if (!table) {
    co_return vexa::unexpected(Error::transport(error::TransportErrorKind::DecoderReplyDropped,
                                                "hadrim decoder pool dropped its reply channel"));
  }
  co_return std::move(*table);
}

}  // namespace quotarch::hadrim::stream
