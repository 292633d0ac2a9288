#include "auth/creds/wiped_string.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace quotarch::auth::creds {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

WipedString& WipedString::operator=(const WipedString& o) {
  if (this != &o) {
    clear();
    append(o.view());
  }
  return *this;
}

WipedString& WipedString::operator=(WipedString&& o) noexcept {
  if (this != &o) {
    wipe();
    buf_ = std::move(o.buf_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

void WipedString::reserve(std::size_t n) {
  if (n <= cap_) return;
  const std::size_t cap = std::max(n, std::max<std::size_t>(32, cap_ * 2));
  auto fresh = std::make_unique<char[]>(cap);
  if (size_ > 0) std::memcpy(fresh.get(), buf_.get(), size_);
  const std::size_t size = size_;
  wipe();
  buf_ = std::move(fresh);
  size_ = size;
  cap_ = cap;
}

void WipedString::append(std::string_view text) {
  if (text.empty()) return;
  reserve(size_ + text.size());
  std::memcpy(buf_.get() + size_, text.data(), text.size());
  size_ += text.size();
}

void WipedString::clear() noexcept {
  secure_zero(buf_.get(), size_);
  size_ = 0;
  secure_zero(buf_.get(), cap_);
}

void WipedString::wipe() noexcept {
  clear();
  buf_.reset();
  cap_ = 0;
}

}  // namespace quotarch::auth::creds
