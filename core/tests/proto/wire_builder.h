#pragma once

// Builds protobuf bytes by hand for tests: keys, varints and length-delimited values, so that a
// test shows exactly what is on the wire, malformed input included.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quotarch::proto::testing {

class Wire {
 public:
  Wire& raw(std::initializer_list<std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wire& raw(std::string_view bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wire& varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Wire& key(std::uint64_t field, std::uint32_t wire_type) { return varint(field << 3 | wire_type); }
  Wire& uint(std::uint64_t field, std::uint64_t v) { return key(field, 0).varint(v); }
  Wire& bytes(std::uint64_t field, std::string_view v) {
    key(field, 2).varint(v.size());
    return raw(v);
  }
  Wire& msg(std::uint64_t field, const Wire& inner) { return bytes(field, inner.str()); }

  std::string str() const { return {out_.begin(), out_.end()}; }
  const std::vector<std::uint8_t>& vec() const { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t> out_;
};

// "0a 03 53 50 59" -> bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace quotarch::proto::testing
