#include "strevo/framing/framing.h"

#include <string>

#include "observability/log.h"

namespace quotarch::strevo::framing {

namespace log = observability::log;

namespace {

constexpr std::string_view kTarget = "quotarch::strevo";

std::string io_text(const std::error_code& ec) {
  return error::to_string(error::IoError{ec, {}});
}

FrameReadError protocol(std::string message, bool drain_yield = false) {
  return {Error::strevo(error::StrevoErrorKind::ProtocolError, std::move(message)), drain_yield};
}

FrameReadError io(ByteSource& source, const std::error_code& ec) {
  return {Error::io(ec, source.take_error_detail()), false};
}

std::string drain_yield_prefix() {
  return std::string(kDrainYieldText) + ": ";
}

}  // namespace

Error payload_too_large(std::size_t len) {
  return Error::strevo(error::StrevoErrorKind::ProtocolError,
                       "frame payload too large: " + std::to_string(len) + " bytes (max " +
                           std::to_string(kMaxPayload) + ")");
}

ReadOutcome read_frame_into_with_stall_timeout(ByteSource& reader,
                                               std::vector<std::uint8_t>& payload,
                                               FrameReadState& st,
                                               std::chrono::milliseconds stall_timeout,
                                               const Clock& clock) {
  const auto stall_ms = std::to_string(stall_timeout.count());
  const auto budget_ms = std::to_string(kDrainYieldBudget.count());
  for (;;) {
    if (!st.header_complete) {
      std::optional<MonoClock::time_point> drain;
      if (st.header_filled != 0) drain = clock.now() + kDrainYieldBudget;
      while (st.header_filled < 2) {
        const IoRead r = reader.read_some({st.header + st.header_filled, 2u - st.header_filled});
        if (!r.ec && r.n > 0) {
          st.header_filled = static_cast<std::uint8_t>(st.header_filled + r.n);
          st.stall_deadline.reset();
          continue;
        }
        if (r.ec && is_interrupted(r.ec)) continue;
        if (!r.ec || r.ec == unexpected_eof()) {
          if (st.header_filled == 0) {
            st = {};
            return std::optional<FrameRead>{};
          }
          return vexa::unexpected(protocol("truncated STREVO header: got " +
                                           std::to_string(st.header_filled) +
                                           " byte(s), expected 2"));
        }
        if (st.header_filled == 0 || !is_timed_out(r.ec)) return vexa::unexpected(io(reader, r.ec));
        const auto now = clock.now();
        const std::string filled = std::to_string(st.header_filled);
        if (drain && now >= *drain) {
          return vexa::unexpected(protocol(drain_yield_prefix() + "mid-header after " + filled +
                                               " of 2 byte(s) (budget " + budget_ms +
                                               " ms): " + io_text(r.ec),
                                           true));
        }
        if (!st.stall_deadline) st.stall_deadline = now + stall_timeout;
        if (now >= *st.stall_deadline) {
          return vexa::unexpected(protocol("mid-header read timeout after " + filled +
                                           " of 2 byte(s) without progress for " + stall_ms +
                                           " ms: " + io_text(r.ec)));
        }
      }
      st.payload_len = st.header[0];
      st.header_complete = true;
      st.payload_read = 0;
      payload.assign(st.payload_len, 0);
    }

    const auto drain = clock.now() + kDrainYieldBudget;
    while (st.payload_read < st.payload_len) {
      const IoRead r = reader.read_some(
          {payload.data() + st.payload_read, static_cast<std::size_t>(st.payload_len - st.payload_read)});
      if (!r.ec && r.n > 0) {
        st.payload_read += r.n;
        st.stall_deadline.reset();
        continue;
      }
      if (r.ec && is_interrupted(r.ec)) continue;
      const std::string progress =
          std::to_string(st.payload_read) + " of " + std::to_string(st.payload_len);
      if (!r.ec) {
        return vexa::unexpected(protocol("EOF mid-payload: got " + progress + " bytes"));
      }
      if (!is_timed_out(r.ec)) return vexa::unexpected(io(reader, r.ec));
      const auto now = clock.now();
      if (now >= drain) {
        return vexa::unexpected(protocol(drain_yield_prefix() + "mid-payload after " + progress +
                                             " byte(s) (budget " + budget_ms +
                                             " ms): " + io_text(r.ec),
                                         true));
      }
      if (!st.stall_deadline) st.stall_deadline = now + stall_timeout;
      if (now >= *st.stall_deadline) {
        return vexa::unexpected(protocol("mid-payload read timeout after " + progress +
                                         " byte(s) without progress for " + stall_ms +
                                         " ms: " + io_text(r.ec)));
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
      return vexa::unexpected(protocol("framing corruption: " + std::to_string(count) +
                                       " consecutive unknown message codes (last code: " +
                                       std::to_string(code) + ")"));
    }
    st.consecutive_unknown = count;
    if (log::enabled(kTarget, log::Level::Debug)) {
      log::debug(kTarget, "skipping unknown STREVO message code",
                 {{"code", code}, {"payload_len", len}, {"consecutive_unknown", count}});
    }
  }
}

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
  const std::uint8_t header[2] = {static_cast<std::uint8_t>(payload.size()), code};
  if (auto ec = stream.write_all(header)) return vexa::unexpected(Error::io(ec, stream.take_error_detail()));
  if (!payload.empty()) {
    if (auto ec = stream.write_all(payload)) return vexa::unexpected(Error::io(ec, stream.take_error_detail()));
  }
  if (auto ec = stream.flush()) return vexa::unexpected(Error::io(ec, stream.take_error_detail()));
  return {};
}

Result<void> write_frame(ByteSink& stream, const Frame& frame) {
  return write_raw_frame(stream, frame.code.code(), frame.payload);
}

}  // namespace quotarch::strevo::framing
