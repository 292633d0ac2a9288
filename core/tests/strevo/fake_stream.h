#pragma once

// A scripted byte stream and a hand-moved clock for the frame readers: each step delivers
// bytes (at most as many as the reader asks for; the rest stays for the next read), times out
// after moving the clock on, ends the stream, fails with a code, or moves the clock on within
// the read that goes on with the next step (a peer that takes its time but within the read
// timeout).

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <system_error>
#include <vector>

#include "strevo/framing/io.h"

namespace quotarch::strevo::testing {

class FakeClock final : public framing::Clock {
 public:
  framing::MonoClock::time_point now() const override { return t_; }
  void advance(std::chrono::milliseconds d) { t_ += d; }

 private:
  framing::MonoClock::time_point t_{std::chrono::seconds(1000)};
};

class FakeSource final : public framing::ByteSource {
 public:
  explicit FakeSource(FakeClock& clock) : clock_(clock) {}

  FakeSource& bytes(std::vector<std::uint8_t> b) {
    steps_.push_back({Kind::Bytes, std::move(b), {}, {}});
    return *this;
  }
  // `count` reads that each time out after `each` (the socket's read timeout).
  FakeSource& timeouts(int count, std::chrono::milliseconds each = std::chrono::milliseconds(50)) {
    for (int i = 0; i < count; ++i) steps_.push_back({Kind::Timeout, {}, each, {}});
    return *this;
  }
  FakeSource& eof() {
    steps_.push_back({Kind::Eof, {}, {}, {}});
    return *this;
  }
  FakeSource& fail(std::error_code ec) {
    steps_.push_back({Kind::Fail, {}, {}, ec});
    return *this;
  }
  FakeSource& after(std::chrono::milliseconds wait) {
    steps_.push_back({Kind::Delay, {}, wait, {}});
    return *this;
  }

  framing::IoRead read_some(std::span<std::uint8_t> into) override {
    ++reads;
    if (steps_.empty()) {  // the script ran out: a silent peer
      clock_.advance(silence);
      return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
    }
    while (steps_.front().kind == Kind::Delay) {
      clock_.advance(steps_.front().wait);
      steps_.pop_front();
      if (steps_.empty()) return read_some(into);
    }
    Step& s = steps_.front();
    switch (s.kind) {
      case Kind::Delay:
        break;
      case Kind::Bytes: {
        const std::size_t n = std::min(into.size(), s.data.size());
        std::memcpy(into.data(), s.data.data(), n);
        s.data.erase(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(n));
        if (s.data.empty()) steps_.pop_front();
        return {n, {}};
      }
      case Kind::Timeout:
        clock_.advance(s.wait);
        steps_.pop_front();
        return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
      case Kind::Eof:
        steps_.pop_front();
        return {0, {}};
      case Kind::Fail: {
        auto ec = s.ec;
        steps_.pop_front();
        return {0, ec};
      }
    }
    return {};
  }

  bool done() const { return steps_.empty(); }
  int reads = 0;
  // How long each read of a silent peer waits before it times out (the socket's read timeout).
  std::chrono::milliseconds silence{50};

 private:
  enum class Kind { Bytes, Timeout, Eof, Fail, Delay };
  struct Step {
    Kind kind;
    std::vector<std::uint8_t> data;
    std::chrono::milliseconds wait;
    std::error_code ec;
  };
  FakeClock& clock_;
  std::deque<Step> steps_;
};

// Collects written bytes; can be told to fail every write.
class FakeSink final : public framing::ByteSink {
 public:
  std::error_code write_all(std::span<const std::uint8_t> b) override {
    if (fail) return std::make_error_code(std::errc::broken_pipe);
    written.insert(written.end(), b.begin(), b.end());
    ++writes;
    return {};
  }
  std::vector<std::uint8_t> written;
  int writes = 0;
  bool fail = false;
};

}  // namespace quotarch::strevo::testing
