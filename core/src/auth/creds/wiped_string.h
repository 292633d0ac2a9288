#pragma once

// A text whose bytes are overwritten with zeros before its buffer is freed or reused: every
// byte of its length, then (with the length at 0) every byte of its whole capacity. The buffer
// is its own heap block, so moving a WipedString moves the pointer and leaves no copy behind;
// growing it wipes the old block. Every copy of a password lives in one of these.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace quotarch::auth::creds {

// Zeros `n` bytes at `p` with writes the compiler may not drop as dead stores.
void secure_zero(void* p, std::size_t n) noexcept;

class WipedString {
 public:
  WipedString() noexcept = default;
  explicit WipedString(std::string_view text) { append(text); }
  WipedString(const WipedString& o) : WipedString(o.view()) {}
  WipedString(WipedString&& o) noexcept
      : buf_(std::move(o.buf_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  WipedString& operator=(const WipedString& o);
  WipedString& operator=(WipedString&& o) noexcept;
  ~WipedString() { wipe(); }

  std::string_view view() const noexcept { return {buf_.get(), size_}; }
  const char* data() const noexcept { return buf_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }

  void reserve(std::size_t n);
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Zeros the contents and the spare capacity; keeps the buffer.
  void clear() noexcept;

  friend bool operator==(const WipedString& a, const WipedString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  // Zeros everything and frees the buffer.
  void wipe() noexcept;

  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace quotarch::auth::creds
