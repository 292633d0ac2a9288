#include "strevo/framing/framing.h"

#include <string>

#include "common/deadline.h"
#include "observability/log.h"

namespace quotarch::strevo::framing {

namespace log = observability::log;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";

std::string io_text(const std::error_code& ec) {
  return error::to_string(error::IoError{ec, {}});
}

FrameReadError protocol(error::Message message, bool drain_yield = false) {
  return {Error::strevo(error::StrevoErrorKind::ProtocolError, std::move(message)), drain_yield};
}

FrameReadError io(ByteSource& source, const std::error_code& ec) {
  return {Error::io(ec, error::ours(source.take_error_detail())), false};
}

std::string drain_yield_prefix() {
  // Appended, not `std::string(...) + ": "`: GCC 12 takes that for an overflow.
  std::string out(kDrainYieldText);
  out += ": ";
  return out;
}

// After a timed-out read in the middle of a frame: arms the stall deadline, counted from the
// frame's last progress (so the read's own wait counts too), and tells whether it has passed.
// The stall is looked at before the drain-yield budget: a drain-yield returns the call before
// the deadline is armed otherwise, whenever one read waits 200 ms or more, and the deadline
// would never come.
bool stalled(FrameReadState& st, MonoClock::time_point progress_at,
             std::chrono::milliseconds stall_timeout, MonoClock::time_point now) {
  if (!st.stall_deadline) st.stall_deadline = common::deadline_after(progress_at, stall_timeout);
  return now >= *st.stall_deadline;
}

}  // namespace

Error payload_too_large(std::size_t len) {
  return Error::strevo(error::StrevoErrorKind::ProtocolError,
                       {"frame payload too large: ", len, " bytes (max ", kMaxPayload, ")"});
}

namespace detail {

ReadOutcome read_frame_stepwise(ByteSource& reader, std::vector<std::uint8_t>& payload,
                                FrameReadState& st, std::chrono::milliseconds stall_timeout,
                                const Clock& clock) {
  // Texts of the failures only.
  const auto stall_ms = [&] { return std::to_string(stall_timeout.count()); };
  const auto budget_ms = [] { return std::to_string(kDrainYieldBudget.count()); };
  for (;;) {
    // After an unknown frame the next may be held whole too.
    if (auto held = take_held_frame(reader, payload, st)) return std::optional<FrameRead>{*held};
    if (!st.header_complete) {
      std::optional<MonoClock::time_point> drain;
      // When the frame last made progress, as far as this call knows; taken only for a
      // partial header, so a whole header costs no clock read.
      MonoClock::time_point progress_at{};
      if (st.header_filled != 0) {
        progress_at = clock.now();
        drain = progress_at + kDrainYieldBudget;
      }
      while (st.header_filled < 2) {
        const IoRead r = reader.read_some({st.header + st.header_filled, 2u - st.header_filled});
        if (!r.ec && r.n > 0) {
          st.header_filled = static_cast<std::uint8_t>(st.header_filled + r.n);
          st.stall_deadline.reset();
          if (st.header_filled < 2) progress_at = clock.now();
          continue;
        }
        if (r.ec && is_interrupted(r.ec)) continue;
        if (!r.ec || r.ec == unexpected_eof()) {
          if (st.header_filled == 0) {
            st = {};
            return std::optional<FrameRead>{};
          }
          return vexa::unexpected(protocol({"truncated STREVO header: got ", st.header_filled,
                                            " byte(s), expected 2"}));
        }
        if (st.header_filled == 0 || !is_timed_out(r.ec)) return vexa::unexpected(io(reader, r.ec));
        const auto now = clock.now();
        const std::string filled = std::to_string(st.header_filled);
        if (stalled(st, progress_at, stall_timeout, now)) {
          return vexa::unexpected(protocol(error::ours("mid-header read timeout after " + filled +
                                           " of 2 byte(s) without progress for " + stall_ms() +
                                           " ms: " + io_text(r.ec))));
        }
        if (drain && now >= *drain) {
          return vexa::unexpected(protocol(error::ours(drain_yield_prefix() + "mid-header after " + filled +
                                               " of 2 byte(s) (budget " + budget_ms() +
                                               " ms): " + io_text(r.ec)),
                                           true));
        }
      }
      st.payload_len = st.header[0];
      st.header_complete = true;
      st.payload_read = 0;
      // Sized to the payload; what the reads below do not fill is never looked at.
      payload.resize(st.payload_len);
    }

    // The clock is read only when a read of this call may wait: not when the reader holds the
    // rest of the payload already, the common case of a busy stream.
    MonoClock::time_point progress_at{};
    MonoClock::time_point drain{};
    bool clocked = false;
    auto start_clock = [&] {
      progress_at = clock.now();
      drain = progress_at + kDrainYieldBudget;
      clocked = true;
    };
    if (reader.peek().size() < st.payload_len - st.payload_read) start_clock();
    while (st.payload_read < st.payload_len) {
      const IoRead r = reader.read_some(
          {payload.data() + st.payload_read, static_cast<std::size_t>(st.payload_len - st.payload_read)});
      if (!r.ec && r.n > 0) {
        st.payload_read += r.n;
        st.stall_deadline.reset();
        if (st.payload_read < st.payload_len && clocked) progress_at = clock.now();
        continue;
      }
      if (r.ec && is_interrupted(r.ec)) continue;
      const std::string progress =
          std::to_string(st.payload_read) + " of " + std::to_string(st.payload_len);
      if (!r.ec) {
        return vexa::unexpected(protocol(error::ours("EOF mid-payload: got " + progress + " bytes")));
      }
      if (!is_timed_out(r.ec)) return vexa::unexpected(io(reader, r.ec));
      if (!clocked) start_clock();
      const auto now = clock.now();
      if (stalled(st, progress_at, stall_timeout, now)) {
        return vexa::unexpected(protocol(error::ours("mid-payload read timeout after " + progress +
                                         " byte(s) without progress for " + stall_ms() +
                                         " ms: " + io_text(r.ec))));
      }
      if (now >= drain) {
        return vexa::unexpected(protocol(error::ours(drain_yield_prefix() + "mid-payload after " + progress +
                                             " byte(s) (budget " + budget_ms() +
                                             " ms): " + io_text(r.ec)),
                                         true));
      }
    }

    const std::uint8_t code = st.header[1];
    const std::uint64_t len = st.payload_len;
    const std::uint64_t unknown = st.consecutive_unknown;
    st = {};
    if (auto known = StreamMsgType::from_code(code)) {
      return std::optional<FrameRead>{FrameRead{*known, static_cast<std::size_t>(len)}};
    }
    const std::uint64_t count = unknown + 1;
    if (count > kMaxConsecutiveUnknown) {
      return vexa::unexpected(protocol({"framing corruption: ", count,
                                        " consecutive unknown message codes (last code: ",
                                        static_cast<unsigned>(code), ")"}));
    }
    st.consecutive_unknown = count;
    if (log::enabled(kTarget, log::Level::Debug)) {
      log::debug(kTarget, "skipping unknown STREVO message code",
                 {{"code", code}, {"payload_len", len}, {"consecutive_unknown", count}});
    }
  }
}

}  // namespace detail

Result<std::optional<Frame>> read_frame(ByteSource& stream, const Clock& clock) {
  FrameReadState state;
  std::vector<std::uint8_t> payload;
  for (;;) {
    ReadOutcome r =
        read_frame_into_with_stall_timeout(stream, payload, state, kLoginStallTimeout, clock);
    if (!r) {
      if (r.error().drain_yield) continue;
      return vexa::unexpected(std::move(r.error().error));
    }
    if (!r.value()) return std::optional<Frame>{};
    return std::optional<Frame>{Frame{r.value()->code, std::move(payload)}};
  }
}

Result<void> write_raw_frame(ByteSink& stream, std::uint8_t code,
                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return vexa::unexpected(payload_too_large(payload.size()));
  // One write for the whole frame: over TLS it is one record, never a header record and a
  // payload record.
  std::uint8_t bytes[2 + kMaxPayload];
  const std::size_t n = encode_frame(code, payload, bytes);
  if (auto ec = stream.write_all({bytes, n})) return vexa::unexpected(Error::io(ec, error::ours(stream.take_error_detail())));
  return {};
}

Result<void> write_frame(ByteSink& stream, const Frame& frame) {
  return write_raw_frame(stream, frame.code.code(), frame.payload);
}

}  // namespace quotarch::strevo::framing
