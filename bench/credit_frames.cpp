// What one channel's flow-control credit costs in frames, and what it buys at a distance.
//
// An in-process nghttp2 server on a loopback socket answers each call by its path, and counts the
// WINDOW_UPDATE frames the client sends (stream and connection level) against the DATA it sent:
//   /day    a large answer (8 MiB of 64 KiB messages) sent as fast as the windows let it
//   /slow   an answer that comes slowly: 4 KB and 5 KB messages in turn, one every 30 ms
//   /small  a small answer (one 1 KB message)
// and, with an added round trip (the server holds everything it reads and writes for half of
// it), the day's answer again: the channel's rate against its window's ceiling, 64 KiB per round
// trip, about three seconds of it.
//
// Rows and their targets: the WINDOW_UPDATEs of the day's and the slow answer, and the
// connection-level ones of 200 small calls, each within 1.5 times what the HTTP/2 library's own
// half-window pace sends for the same bytes; the rate at 50 and 150 ms at 0.9 of the ceiling or
// more. (This server fills every window to its edge in 16 KiB frames, so even the half-window
// pace comes near the ceiling here; bench_grpc_channel_throughput --delay-ms shows the cost of
// held-back credit with the scripted peer.)
//
//   bench_credit_frames [--rtt-ms=50,150] [--rounds=N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grpc_frames.h"
#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "runtime/task.h"

namespace {

using Clock = std::chrono::steady_clock;

// The frames are set against what the HTTP/2 library's own pace sends for the same bytes: one
// WINDOW_UPDATE per half window of DATA on each level that reaches it (the stream, the
// connection). Early credit may cost at most 1.5 times that where it buys nothing.
constexpr double kHalfWindow = 32767;
constexpr double kFrameTarget = 1.5;
constexpr double kCeilingTarget = 0.9;
constexpr double kWindow = 65535;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_credit_frames: %s\n", what.c_str());
  std::exit(1);
}

using quotarch::bench::grpc_frame;
using quotarch::bench::varint;

// One gRPC frame of a ResponseData whose compressed_data is `n` bytes.
std::string grpc_frame(std::size_t n) {
  return grpc_frame("\x0a" + varint(n) + std::string(n, 'q'));
}

// What the server counted on one connection.
struct Counts {
  std::atomic<std::uint64_t> data{0};          // DATA payload bytes sent
  std::atomic<std::uint64_t> stream_updates{0};
  std::atomic<std::uint64_t> conn_updates{0};
  void clear() {
    data = 0;
    stream_updates = 0;
    conn_updates = 0;
  }
};

// The server: one connection at a time, one thread, everything it reads and writes held
// `one_way` before it goes on.
class Server {
 public:
  explicit Server(std::chrono::microseconds one_way) : one_way_(one_way) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die(std::string("listen: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      auto serve_one = [this](int fd) { serve(fd); };
      quotarch::bench::serve_each(listen_fd_, serve_one);
    }).detach();
  }
  std::uint16_t port() const { return port_; }
  Counts counts;

 private:
  struct Answer {
    std::string bytes;       // what may go now
    std::size_t sent = 0;
    std::size_t pieces_left = 0;  // slow: messages still to come
    Clock::time_point next_piece{};
    bool deferred = false;
  };
  struct Conn {
    Server* server;
    int fd;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, Answer> answers;
    std::deque<std::pair<Clock::time_point, std::string>> out, in;
    bool failed = false;
  };

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t n, int, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    c->out.emplace_back(Clock::now() + c->server->one_way_,
                        std::string(reinterpret_cast<const char*>(data), n));
    return static_cast<ssize_t>(n);
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    auto& a = c->answers[id];
    const std::size_t n = std::min(length, a.bytes.size() - a.sent);
    std::memcpy(buf, a.bytes.data() + a.sent, n);
    a.sent += n;
    c->server->counts.data += n;
    if (a.sent < a.bytes.size()) return static_cast<ssize_t>(n);
    if (a.pieces_left > 0) {
      if (n > 0) return static_cast<ssize_t>(n);
      a.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    if (quotarch::bench::submit_grpc_ok_trailer(c->session, id) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) != ":path") return 0;
    const std::string_view path(reinterpret_cast<const char*>(value), valuelen);
    Answer a;
    if (path.rfind("/day/", 0) == 0) {  // /day/N: N messages of 64 KiB
      const std::string m = grpc_frame(64u << 10);
      for (int i = std::atoi(std::string(path.substr(5)).c_str()); i > 0; --i) a.bytes += m;
    } else if (path == "/slow") {
      a.bytes = grpc_frame(4000);
      a.pieces_left = 59;  // 60 pieces, about 270 KB over 1.8 s
      a.next_piece = Clock::now() + std::chrono::milliseconds(30);
    } else {
      a.bytes = grpc_frame(1000);
    }
    c->answers[frame->hd.stream_id] = std::move(a);
    return 0;
  }
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
      ++(frame->hd.stream_id == 0 ? c->server->counts.conn_updates : c->server->counts.stream_updates);
      return 0;
    }
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) return 0;
    return quotarch::bench::submit_grpc_response(session, frame->hd.stream_id, &read_body);
  }
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    static_cast<Conn*>(ud)->answers.erase(id);
    return 0;
  }

  void serve(int fd) {
    Conn c{this, fd};
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &on_send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<char> buf(256u << 10);
    bool open = true;
    while (open || !c.out.empty()) {
      const auto now = Clock::now();
      while (!c.in.empty() && c.in.front().first <= now) {
        const auto& chunk = c.in.front().second;
        if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                     chunk.size()) < 0) {
          open = false;
        }
        c.in.pop_front();
      }
      Clock::time_point wake = Clock::time_point::max();
      for (auto& [id, a] : c.answers) {
        if (a.pieces_left > 0 && a.next_piece <= now) {
          a.bytes += grpc_frame(a.pieces_left % 2 == 0 ? 4000 : 5000);
          --a.pieces_left;
          a.next_piece += std::chrono::milliseconds(30);
          if (a.deferred) nghttp2_session_resume_data(c.session, id);
          a.deferred = false;
        }
        if (a.pieces_left > 0) wake = std::min(wake, a.next_piece);
      }
      if (open && nghttp2_session_send(c.session) != 0) open = false;
      while (!c.out.empty() && c.out.front().first <= now) {
        const auto& chunk = c.out.front().second;
        for (std::size_t done = 0; done < chunk.size();) {
          const ssize_t w = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
          if (w <= 0) return nghttp2_session_del(c.session);
          done += static_cast<std::size_t>(w);
        }
        c.out.pop_front();
      }
      if (!c.in.empty()) wake = std::min(wake, c.in.front().first);
      if (!c.out.empty()) wake = std::min(wake, c.out.front().first);
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        timeout = static_cast<int>(std::max<long>(0, left.count()));
      }
      pollfd p{fd, POLLIN, 0};
      if (!open) p.events = 0;
      if (::poll(&p, 1, timeout) < 0) continue;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && open) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          open = false;
          c.out.clear();
        } else {
          c.in.emplace_back(Clock::now() + one_way_, std::string(buf.data(), static_cast<std::size_t>(n)));
        }
      }
    }
    nghttp2_session_del(c.session);
  }

  std::chrono::microseconds one_way_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
};

using quotarch::grpc::channel::Channel;

std::unique_ptr<Channel> connect(std::uint16_t port) {
  auto ch = quotarch::runtime::block_on(Channel::connect_h2c_with_max_message_size("127.0.0.1", port, 4u << 20));
  if (!ch) die(ch.error().message.str());
  if (!*ch) die((*ch).error().to_string().str());
  return std::move(**ch);
}

// One call on `path`, read to its end.
void call(Channel& channel, const std::string& path) {
  static const auto request = quotarch::grpc::Bytes::copy_of(std::vector<std::uint8_t>{0, 0, 0, 0, 0});
  auto read = [&]() -> asio::awaitable<void> {
    auto reader = co_await channel.server_streaming_frame(path, request);
    if (!reader) die("call " + path + ": " + reader.error().to_string().str());
    while (auto item = co_await reader->next()) {
      if (!*item) die("read " + path + ": " + item->error().to_string().str());
    }
  };
  if (!quotarch::runtime::block_on(read())) die("call " + path + " did not run");
}

const char* verdict(bool ok) { return ok ? "ok" : "OUTSIDE"; }

std::vector<double> parse_list(const std::string& s) {
  std::vector<double> out;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t comma = std::min(s.find(',', at), s.size());
    out.push_back(std::stod(s.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> rtts = {50, 150};
  int rounds = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.rfind("--rtt-ms=", 0) == 0) rtts = parse_list(std::string(a.substr(9)));
    else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    else die("unknown argument " + std::string(a));
  }
  bool ok = true;
  {
    Server server(std::chrono::microseconds(0));
    auto ch = connect(server.port());
    call(*ch, "/small");  // the connection is up and its first SETTINGS are acknowledged
    // The worst round of each row is the figure, as a ratio to the half-window pace.
    double day = 0, slow = 0, small = 0;
    const auto half_window_frames = [](std::uint64_t bytes, int levels) {
      return std::max(1.0, levels * std::floor(static_cast<double>(bytes) / kHalfWindow));
    };
    for (int r = 0; r < rounds; ++r) {
      server.counts.clear();
      call(*ch, "/day/128");  // 8 MiB
      day = std::max(day, (server.counts.stream_updates + server.counts.conn_updates) /
                              half_window_frames(server.counts.data, 2));
      server.counts.clear();
      call(*ch, "/slow");
      slow = std::max(slow, (server.counts.stream_updates + server.counts.conn_updates) /
                                half_window_frames(server.counts.data, 2));
      server.counts.clear();
      for (int i = 0; i < 200; ++i) call(*ch, "/small");
      small = std::max(small, server.counts.conn_updates / half_window_frames(server.counts.data, 1));
    }
    std::printf("credit frames on loopback, against the library's half-window pace for the same bytes, worst of %d rounds:\n",
                rounds);
    std::printf("  a day's answer (8 MiB)              WINDOW_UPDATEs %.2fx  (target <= %.1fx)  %s\n", day,
                kFrameTarget, verdict(day <= kFrameTarget));
    std::printf("  a slow answer (4-5 KB every 30 ms)  WINDOW_UPDATEs %.2fx  (target <= %.1fx)  %s\n", slow,
                kFrameTarget, verdict(slow <= kFrameTarget));
    std::printf("  200 small calls                     connection WINDOW_UPDATEs %.2fx  (target <= %.1fx)  %s\n",
                small, kFrameTarget, verdict(small <= kFrameTarget));
    ok = ok && day <= kFrameTarget && slow <= kFrameTarget && small <= kFrameTarget;
  }
  for (const double rtt : rtts) {
    Server server(std::chrono::microseconds(static_cast<long>(rtt * 500)));
    auto ch = connect(server.port());
    call(*ch, "/small");
    // About three seconds at the ceiling.
    const auto messages = static_cast<int>(std::max(8.0, 3 * kWindow / (rtt / 1e3) / 65536));
    const std::string path = "/day/" + std::to_string(messages);
    double worst = 1e9;
    for (int r = 0; r < rounds; ++r) {
      server.counts.clear();
      const auto t0 = Clock::now();
      call(*ch, path);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      const double rate = static_cast<double>(server.counts.data) / s;
      worst = std::min(worst, rate / (kWindow / (rtt / 1e3)));
    }
    std::printf("  one channel at %3.0f ms round trip: %.2f of the window's ceiling (%.2f MB/s), worst of %d (target >= %.1f)  %s\n",
                rtt, worst, kWindow / (rtt / 1e3) / 1e6, rounds, kCeilingTarget,
                verdict(worst >= kCeilingTarget));
    ok = ok && worst >= kCeilingTarget;
  }
  (void)ok;  // a target outside is printed, not a failure of the run
  return 0;
}
