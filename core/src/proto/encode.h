#pragma once

// The request side of the historical service's protobuf schema: one generic encoder that walks a
// message's field table. Every request message (generated from core/endpoints/endpoints.toml into
// "proto/beta_endpoints.h") is a plain struct with a static `fields()` that lists, per field, its
// number, its name and the member that holds it. The member's C++ type is the field's wire kind
// and presence rule:
//
//   std::string                      plain string: left out when empty
//   std::optional<std::string>       optional string: written when set, also when empty
//   std::vector<std::string>         repeated string: one field per element, empty ones included
//   std::optional<std::int32_t>      optional int32: varint of the sign-extended value (10 bytes
//                                    when negative)
//   std::optional<double>            optional double: 8 bytes, little-endian
//   std::optional<bool>              optional bool: one byte, 0 or 1
//   std::optional<Message>           nested message: written when set, also when empty
//   StringMap                        map<string,string>: one entry per element, key (1) and
//                                    value (2) each left out when empty
//
// Fields are written in the order of `fields()`, which is ascending field-number order; nothing
// else is written. `encoded_len` is exact and computed without writing, so a caller can size its
// buffer once.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vexa/error/expected.h"

namespace quotarch::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

using StringMap = std::unordered_map<std::string, std::string>;

// One row of a message's field table.
template <class T, class M>
struct Field {
  std::uint32_t number;
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::uint32_t number, std::string_view name, M T::*member) {
  return {number, name, member};
}

template <class T>
concept Message = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

// Where encoded bytes go. `remaining` is how many more bytes the buffer can take.
template <class S>
concept Sink = requires(S& s, const std::uint8_t* p, std::size_t n, std::uint8_t b) {
  { s.remaining() } -> std::convertible_to<std::uint64_t>;
  s.push(b);
  s.append(p, n);
};

// A growable byte vector. Its capacity is bounded only by the largest signed 64-bit size.
class VectorSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  std::uint64_t remaining() const {
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - out_.size();
  }
  void push(std::uint8_t b) { out_.push_back(b); }
  void append(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }

 private:
  std::vector<std::uint8_t>& out_;
};

// A fixed slice of memory, filled from its start.
class SpanSink {
 public:
  explicit SpanSink(std::span<std::uint8_t> buf) : buf_(buf) {}
  std::uint64_t remaining() const { return buf_.size() - pos_; }
  std::size_t size() const { return pos_; }
  void push(std::uint8_t b) { buf_[pos_++] = b; }
  void append(const std::uint8_t* p, std::size_t n) {
    if (n != 0) std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }

 private:
  std::span<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// The one failure of `encode`: the buffer cannot take the whole message.
struct EncodeError {
  std::uint64_t required = 0;
  std::uint64_t remaining = 0;
  std::string to_string() const;  // "failed to encode Protobuf message; insufficient ..."
  bool operator==(const EncodeError&) const = default;
};

constexpr std::size_t varint_len(std::uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

template <Sink S>
void put_varint(S& s, std::uint64_t v) {
  while (v >= 0x80) {
    s.push(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.push(static_cast<std::uint8_t>(v));
}

template <Message M>
std::size_t encoded_len(const M& m);
template <Message M, Sink S>
void encode_raw(const M& m, S& s);

namespace detail {

constexpr std::size_t key_len(std::uint32_t number) {
  return varint_len(static_cast<std::uint64_t>(number) << 3);
}
template <Sink S>
void put_key(S& s, std::uint32_t number, WireType wt) {
  put_varint(s, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wt));
}
constexpr std::size_t delimited_len(std::uint32_t number, std::size_t body) {
  return key_len(number) + varint_len(body) + body;
}
template <Sink S>
void put_text(S& s, std::uint32_t number, std::string_view v) {
  put_key(s, number, WireType::LengthDelimited);
  put_varint(s, v.size());
  s.append(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}
inline std::size_t map_entry_len(const std::string& key, const std::string& value) {
  return (key.empty() ? 0 : delimited_len(1, key.size())) +
         (value.empty() ? 0 : delimited_len(2, value.size()));
}

// field_len / put_field: one overload per member kind (see the table at the top).
inline std::size_t field_len(std::uint32_t n, const std::string& v) {
  return v.empty() ? 0 : delimited_len(n, v.size());
}
inline std::size_t field_len(std::uint32_t n, const std::optional<std::string>& v) {
  return v ? delimited_len(n, v->size()) : 0;
}
inline std::size_t field_len(std::uint32_t n, const std::vector<std::string>& v) {
  std::size_t len = 0;
  for (const auto& e : v) len += delimited_len(n, e.size());
  return len;
}
inline std::size_t field_len(std::uint32_t n, const std::optional<std::int32_t>& v) {
  return v ? key_len(n) + varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(*v))) : 0;
}
inline std::size_t field_len(std::uint32_t n, const std::optional<double>& v) {
  return v ? key_len(n) + 8 : 0;
}
inline std::size_t field_len(std::uint32_t n, const std::optional<bool>& v) {
  return v ? key_len(n) + 1 : 0;
}
inline std::size_t field_len(std::uint32_t n, const StringMap& v) {
  std::size_t len = 0;
  for (const auto& [key, value] : v) len += delimited_len(n, map_entry_len(key, value));
  return len;
}
template <Message M>
std::size_t field_len(std::uint32_t n, const std::optional<M>& v) {
  return v ? delimited_len(n, encoded_len(*v)) : 0;
}

template <Sink S>
void put_field(S& s, std::uint32_t n, const std::string& v) {
  if (!v.empty()) put_text(s, n, v);
}
template <Sink S>
void put_field(S& s, std::uint32_t n, const std::optional<std::string>& v) {
  if (v) put_text(s, n, *v);
}
template <Sink S>
void put_field(S& s, std::uint32_t n, const std::vector<std::string>& v) {
  for (const auto& e : v) put_text(s, n, e);
}
template <Sink S>
void put_field(S& s, std::uint32_t n, const std::optional<std::int32_t>& v) {
  if (!v) return;
  put_key(s, n, WireType::Varint);
  put_varint(s, static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)));
}
template <Sink S>
void put_field(S& s, std::uint32_t n, const std::optional<double>& v) {
  if (!v) return;
  put_key(s, n, WireType::SixtyFourBit);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(*v);
  for (int i = 0; i < 8; ++i, bits >>= 8) s.push(static_cast<std::uint8_t>(bits));
}
template <Sink S>
void put_field(S& s, std::uint32_t n, const std::optional<bool>& v) {
  if (!v) return;
  put_key(s, n, WireType::Varint);
  s.push(*v ? 1 : 0);
}
template <Sink S>
void put_field(S& s, std::uint32_t n, const StringMap& v) {
  for (const auto& [key, value] : v) {
    put_key(s, n, WireType::LengthDelimited);
    put_varint(s, map_entry_len(key, value));
    if (!key.empty()) put_text(s, 1, key);
    if (!value.empty()) put_text(s, 2, value);
  }
}
template <Message M, Sink S>
void put_field(S& s, std::uint32_t n, const std::optional<M>& v) {
  if (!v) return;
  put_key(s, n, WireType::LengthDelimited);
  put_varint(s, encoded_len(*v));
  encode_raw(*v, s);
}

}  // namespace detail

// The exact number of bytes `encode_raw` appends for `m`.
template <Message M>
std::size_t encoded_len(const M& m) {
  return std::apply(
      [&](const auto&... f) {
        return (std::size_t{0} + ... + detail::field_len(f.number, m.*(f.member)));
      },
      M::fields());
}

// Appends the written fields of `m`, in field order, with no length prefix of its own. The sink
// must have room (see `encode`).
template <Message M, Sink S>
void encode_raw(const M& m, S& s) {
  std::apply([&](const auto&... f) { (detail::put_field(s, f.number, m.*(f.member)), ...); },
             M::fields());
}

// A whole message into `s`: nothing is written when the sink cannot take all of it.
template <Message M, Sink S>
vexa::Expected<void, EncodeError> encode(const M& m, S& s) {
  const std::uint64_t required = encoded_len(m);
  const std::uint64_t remaining = s.remaining();
  if (required > remaining) return vexa::unexpected(EncodeError{required, remaining});
  encode_raw(m, s);
  return {};
}

// Convenience for tests and tools: the message's bytes in a fresh vector.
template <Message M>
std::vector<std::uint8_t> encode_to_vector(const M& m) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_len(m));
  VectorSink sink(out);
  encode_raw(m, sink);
  return out;
}

}  // namespace quotarch::proto
