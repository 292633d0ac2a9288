#pragma once

// What the benches' in-process HTTP/2 servers need to answer a gRPC call: the bytes of a gRPC
// frame, the head and trailers of a successful response on an nghttp2 server session, and the
// loop that serves one accepted loopback connection after another.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace quotarch::bench {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The gRPC frame of `body`: uncompressed, its length in four bytes, then the body.
inline std::string grpc_frame(const std::string& body) {
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(body.size() >> (24 - 8 * i));
  return frame + body;
}

// Submits a 200 head with the gRPC content type; the body comes from `read`.
inline int submit_grpc_response(nghttp2_session* session, std::int32_t stream_id,
                                nghttp2_data_source_read_callback read) {
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(n),
                      std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv head[] = {nv(":status", "200"), nv("content-type", "application/grpc+proto")};
  nghttp2_data_provider provider{};
  provider.read_callback = read;
  return nghttp2_submit_response(session, stream_id, head, 2, &provider);
}

// Submits trailers with grpc-status 0 (from a body's read callback, as its last bytes go).
inline int submit_grpc_ok_trailer(nghttp2_session* session, std::int32_t stream_id) {
  static const char kName[] = "grpc-status", kValue[] = "0";
  nghttp2_nv trailer{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kName)),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(kValue)), sizeof kName - 1,
                     sizeof kValue - 1, NGHTTP2_NV_FLAG_NONE};
  return nghttp2_submit_trailer(session, stream_id, &trailer, 1);
}

// Serves every connection accepted on `listen_fd` (Nagle off), one after another, until the
// process ends; `serve` has the connection until it returns, then it is closed.
template <class Serve>
[[noreturn]] void serve_each(int listen_fd, Serve& serve) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(fd);
    ::close(fd);
  }
}

}  // namespace quotarch::bench
