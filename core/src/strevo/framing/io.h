#pragma once

// The byte streams the frame readers and writers run on. The TLS stream is both a source and a
// sink; `BufferedReader` puts an 8192-byte buffer in front of any source; tests and benchmarks
// supply sources of their own. The clock is injected for the same reason: the stall and
// drain-yield deadlines of the readers can then be tested without sleeping.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace quotarch::strevo::framing {

// One read: the bytes delivered, or an error. n = 0 with no error is the end of the stream.
struct IoRead {
  std::size_t n = 0;
  std::error_code ec;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `into.size()` bytes; blocks at most the source's read timeout, then fails
  // with a would-block or timed-out code.
  virtual IoRead read_some(std::span<std::uint8_t> into) = 0;
  // The bytes that the next reads deliver without waiting (none when the source cannot tell),
  // valid until the next call; `consume` takes the first n of them (n at most their number).
  virtual std::span<const std::uint8_t> peek() const noexcept { return {}; }
  virtual void consume(std::size_t) noexcept {}
  // The text of the last failure when the code alone does not tell it (a TLS alert, a pin
  // mismatch); empty otherwise. Taking it clears it.
  virtual std::string take_error_detail() { return {}; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte (or fails; part of it may then have been written). Nothing is held back:
  // what it wrote has been handed to the transport when it returns.
  virtual std::error_code write_all(std::span<const std::uint8_t> bytes) = 0;
  // As ByteSource::take_error_detail.
  virtual std::string take_error_detail() { return {}; }
};

using MonoClock = std::chrono::steady_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoClock::time_point now() const = 0;
};

// The process's monotonic clock.
const Clock& steady_clock() noexcept;

// The code of a stream that ended in the middle of a TLS record or without close notification.
std::error_code unexpected_eof() noexcept;

// A read that failed because the read timeout passed: would-block, timed-out, or the system
// code 997 that some platforms use for the same thing.
bool is_timed_out(const std::error_code& ec) noexcept;
bool is_interrupted(const std::error_code& ec) noexcept;

// A read buffer over a source. A read is served from the buffer when it holds anything, else
// it refills the buffer with one read of the source (or reads straight into the caller's
// span when that is at least as large as the buffer).
class BufferedReader final : public ByteSource {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedReader(ByteSource& inner, std::size_t capacity = kCapacity);

  IoRead read_some(std::span<std::uint8_t> into) override;
  std::span<const std::uint8_t> peek() const noexcept override { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept override { begin_ += n; }
  std::string take_error_detail() override { return inner_->take_error_detail(); }
  ByteSource& inner() noexcept { return *inner_; }
  // Bytes read from the source and not yet handed out.
  std::size_t buffered() const noexcept { return end_ - begin_; }
  // Whether the source was read since the last call: once per read of the source, the reader
  // of the frames that came with it can read the clock for all of them.
  bool take_fill() noexcept { return std::exchange(filled_, false); }

 private:
  ByteSource* inner_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool filled_ = false;
};

}  // namespace quotarch::strevo::framing
