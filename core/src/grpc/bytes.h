#pragma once

// Shared byte buffers for the gRPC layer. `BytesMut` is a buffer created with an exact capacity
// and filled once; `freeze` turns it into `Bytes` without copying. `Bytes` is an immutable view
// that shares ownership of its memory: copying, splitting and advancing never copy bytes, and
// the memory lives until the last view of it is gone.
//
// A view may share any owner (`std::shared_ptr<const void>`), so a connection can hand out
// DATA chunks that point straight into its read buffer.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace quotarch::grpc {

class Bytes {
 public:
  Bytes() = default;
  // A view of [data, data + size), kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // A fresh buffer holding a copy of `bytes` (one allocation).
  static Bytes copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::uint8_t operator[](std::size_t i) const noexcept {
    assert(i < size_);
    return data_[i];
  }

  // Drops the first n bytes (n <= size()).
  void advance(std::size_t n) noexcept {
    assert(n <= size_);
    data_ += n;
    size_ -= n;
  }
  // Splits off the first n bytes (n <= size()) as their own view; this view keeps the rest.
  Bytes split_to(std::size_t n) noexcept {
    assert(n <= size_);
    Bytes front(owner_, data_, n);
    advance(n);
    return front;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A buffer of a fixed capacity, allocated once and never grown, filled from its start.
class BytesMut {
 public:
  BytesMut() = default;
  // Allocates exactly `capacity` bytes, uninitialised.
  explicit BytesMut(std::size_t capacity)
      : buf_(std::make_shared_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t remaining() const noexcept { return capacity_ - size_; }
  std::uint8_t* data() noexcept { return buf_.get(); }
  // The part not yet filled; after writing into it, `commit` the bytes written.
  std::span<std::uint8_t> spare() noexcept { return {buf_.get() + size_, capacity_ - size_}; }
  void commit(std::size_t n) noexcept {
    assert(n <= remaining());
    size_ += n;
  }
  void append(std::span<const std::uint8_t> bytes) noexcept {
    assert(bytes.size() <= remaining());
    if (!bytes.empty()) std::memcpy(buf_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  // The filled bytes as an immutable view of the same memory; this buffer is left empty.
  Bytes freeze() && noexcept {
    const std::uint8_t* p = buf_.get();
    const std::size_t n = std::exchange(size_, 0);
    capacity_ = 0;
    return Bytes(std::shared_ptr<const void>(std::move(buf_)), p, n);
  }

 private:
  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

inline Bytes Bytes::copy_of(std::span<const std::uint8_t> bytes) {
  BytesMut buf(bytes.size());
  buf.append(bytes);
  return std::move(buf).freeze();
}

}  // namespace quotarch::grpc
