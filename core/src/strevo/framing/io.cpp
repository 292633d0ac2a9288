#include "strevo/framing/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quotarch::strevo::framing {

namespace {

class SteadyClock final : public Clock {
 public:
  MonoClock::time_point now() const override { return MonoClock::now(); }
};

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "strevo.stream"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

// Made when the library is loaded, not at their first use: a function's static is made under a
// guard that a fork does not reset, so a child forked while another thread made one would wait
// for it for ever.
constinit const SteadyClock g_steady_clock;
constinit const StreamCategory g_stream_category;

}  // namespace

const Clock& steady_clock() noexcept { return g_steady_clock; }

std::error_code unexpected_eof() noexcept { return {1, g_stream_category}; }

bool is_timed_out(const std::error_code& ec) noexcept {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return false;
  }
  const int v = ec.value();
  return v == EAGAIN || v == EWOULDBLOCK || v == ETIMEDOUT || v == 997;
}

bool is_interrupted(const std::error_code& ec) noexcept {
  return (ec.category() == std::generic_category() || ec.category() == std::system_category()) &&
         ec.value() == EINTR;
}

BufferedReader::BufferedReader(ByteSource& inner, std::size_t capacity)
    : inner_(&inner), buf_(new std::uint8_t[capacity]), capacity_(capacity) {}

IoRead BufferedReader::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) return {};
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (into.size() >= capacity_) {
      IoRead r = inner_->read_some(into);
      filled_ = filled_ || (!r.ec && r.n > 0);
      return r;
    }
    IoRead r = inner_->read_some({buf_.get(), capacity_});
    if (r.ec || r.n == 0) return r;
    end_ = r.n;
    filled_ = true;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buf_.get() + begin_, n);
  begin_ += n;
  return {n, {}};
}

}  // namespace quotarch::strevo::framing
