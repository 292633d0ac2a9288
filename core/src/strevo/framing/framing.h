#pragma once

// Frames of the streaming connection: one length byte (0 to 255, the header not counted), one
// message code byte, then the payload. No magic, no checksum.
//
// Two readers run one algorithm. The resumable reader keeps its progress in a FrameReadState
// owned by the caller and returns a drain-yield when a partly read frame blocks for longer than
// 200 ms, so that the I/O loop can write queued commands and then resume the same frame; it
// fails once the frame has made no progress for the stall timeout. The login reader reads the
// unbuffered stream with a fresh state and a 10 s stall timeout and never returns a
// drain-yield. Up to four frames with unknown codes in a row are skipped; the fifth fails.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "strevo/framing/io.h"
#include "vexa/types/enums.h"

namespace quotarch::strevo::framing {

using vexa::types::enums::StreamMsgType;

inline constexpr std::size_t kMaxPayload = 255;
inline constexpr std::chrono::milliseconds kDrainYieldBudget{200};
inline constexpr std::chrono::milliseconds kLoginStallTimeout{10000};
inline constexpr std::uint64_t kMaxConsecutiveUnknown = 4;
// Part of the drain-yield error's text; callers that only see the text recognise it by this.
inline constexpr std::string_view kDrainYieldText = "drain-yield: bounded retry budget exceeded";

struct Frame {
  StreamMsgType code = StreamMsgType::Ping;
  std::vector<std::uint8_t> payload;
};

// Progress of the resumable reader; all zero between frames and on a new connection.
struct FrameReadState {
  std::uint64_t payload_read = 0;
  std::uint64_t payload_len = 0;
  std::uint64_t consecutive_unknown = 0;
  std::uint8_t header[2] = {0, 0};
  std::uint8_t header_filled = 0;
  bool header_complete = false;
  // When the current frame counts as stalled: armed by the first timed-out read after the last
  // progress, at that progress plus the stall timeout; cleared by every read that delivers
  // bytes, kept across calls.
  std::optional<MonoClock::time_point> stall_deadline;
};

// A complete frame with a known code; its payload is in the caller's buffer.
struct FrameRead {
  StreamMsgType code;
  std::size_t payload_len;
};

// A failure of the resumable reader. `drain_yield` marks the one failure after which the
// caller is meant to call again on the same connection; its error still carries the
// drain-yield text.
struct FrameReadError {
  Error error;
  bool drain_yield = false;
};

// A frame, or nothing at the end of the stream at a frame boundary.
using ReadOutcome = vexa::Expected<std::optional<FrameRead>, FrameReadError>;

// The code set the readers accept: exactly the 21 StreamMsgType values.
constexpr bool is_known_code(std::uint8_t code) noexcept {
  return StreamMsgType::from_code(code).has_value();
}

// A whole frame with a known code that the source held, its payload read in place.
struct HeldFrame {
  StreamMsgType code;
  std::span<const std::uint8_t> payload;
};

// Between frames, a whole frame with a known code that the source holds already, taken in one
// step as the step by step reading would end it, its payload left where it is: valid until the
// source is read again. None otherwise (nothing is taken then).
template <class Source>
std::optional<HeldFrame> take_held_frame_in_place(Source& reader, FrameReadState& st) {
  if (st.header_filled != 0 || st.header_complete) return std::nullopt;
  const std::span<const std::uint8_t> held = reader.peek();
  if (held.size() < 2 || held.size() < 2u + held[0]) return std::nullopt;
  const auto known = StreamMsgType::from_code(held[1]);
  if (!known) return std::nullopt;
  const std::size_t len = held[0];
  reader.consume(2 + len);
  st = {};
  return HeldFrame{*known, held.subspan(2, len)};
}

namespace detail {

// As take_held_frame_in_place, the payload copied into `payload`.
template <class Source>
std::optional<FrameRead> take_held_frame(Source& reader, std::vector<std::uint8_t>& payload,
                                         FrameReadState& st) {
  const auto held = take_held_frame_in_place(reader, st);
  if (!held) return std::nullopt;
  // Emptied and appended to (one copy, within the capacity it has): not resized, which zeroes
  // what it adds, and then copied over.
  payload.clear();
  payload.insert(payload.end(), held->payload.begin(), held->payload.end());
  return FrameRead{held->code, held->payload.size()};
}

// The reader below from where the source does not hold a whole frame: byte by byte, waiting.
ReadOutcome read_frame_stepwise(ByteSource& reader, std::vector<std::uint8_t>& payload,
                                FrameReadState& state, std::chrono::milliseconds stall_timeout,
                                const Clock& clock);

}  // namespace detail

// The next frame with a known code into `payload` (sized to it). A frame the source holds
// whole is taken inline, without a call or a clock read (the type of `reader` is kept, so a
// BufferedReader's buffer is looked at directly); the rest is read step by step.
template <std::derived_from<ByteSource> Source>
ReadOutcome read_frame_into_with_stall_timeout(Source& reader, std::vector<std::uint8_t>& payload,
                                               FrameReadState& state,
                                               std::chrono::milliseconds stall_timeout,
                                               const Clock& clock) {
  if (auto held = detail::take_held_frame(reader, payload, state)) return std::optional<FrameRead>{*held};
  return detail::read_frame_stepwise(reader, payload, state, stall_timeout, clock);
}
// As above on the process's monotonic clock (not looked up for a frame taken inline).
template <std::derived_from<ByteSource> Source>
ReadOutcome read_frame_into_with_stall_timeout(Source& reader, std::vector<std::uint8_t>& payload,
                                               FrameReadState& state,
                                               std::chrono::milliseconds stall_timeout) {
  if (auto held = detail::take_held_frame(reader, payload, state)) return std::optional<FrameRead>{*held};
  return detail::read_frame_stepwise(reader, payload, state, stall_timeout, steady_clock());
}

// The login reader: the next known frame, or nothing at the end of the stream.
Result<std::optional<Frame>> read_frame(ByteSource& stream, const Clock& clock = steady_clock());

// Write the header and the payload in one write of the sink (the sink's write is complete when
// it returns). A payload over 255 bytes fails before anything is written; a write failure is
// Error::Io and leaves the connection unusable.
Result<void> write_frame(ByteSink& stream, const Frame& frame);
Result<void> write_raw_frame(ByteSink& stream, std::uint8_t code,
                             std::span<const std::uint8_t> payload);

// Puts the frame (header, then payload of at most 255 bytes) into `out`, which holds at least
// 2 + payload bytes; returns the frame's length.
inline std::size_t encode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                std::uint8_t* out) noexcept {
  out[0] = static_cast<std::uint8_t>(payload.size());
  out[1] = code;
  for (std::size_t i = 0; i < payload.size(); ++i) out[2 + i] = payload[i];
  return 2 + payload.size();
}

// "frame payload too large: {} bytes (max 255)".
Error payload_too_large(std::size_t len);

}  // namespace quotarch::strevo::framing
