// One channel's throughput for one large server-streamed response, beside a plain TCP read of
// the same bytes from the same peer in the same run, against two peers:
//  - the scripted HTTP/2 stand-in (testing/peers/h2raw): its "stream" plan sends gRPC frames as
//    fast as flow control lets it, and its raw source writes those very frames on a plain TCP
//    connection. It is written in Python and is itself the bottleneck of these rows.
//  - an in-process server (rows "..._InProcess"): an nghttp2 server session on a plain socket in
//    a thread of this bench, serving the same pre-built frames without a copy as fast as the
//    client's default 64 KiB window allows, then trailers with grpc-status 0; beside it a thread
//    that writes the same bytes on a plain TCP connection. These rows show the client's own
//    cost: besides MB/s they report the client's CPU seconds per GB, the process's CPU time
//    (getrusage) less the serving threads' own (their thread CPU clocks).
//    They run on loopback without any added delay, so they are left out under --delay-ms and
//    --peer-netns.
//
//   bench_grpc_channel_throughput [--bytes=N] [--message-size=N] [--delay-ms=D]
//                                 [--peer-netns=NAME --peer-host=ADDR] [benchmark flags]
//
// --delay-ms=D puts a relay in this process between the client and the peer that holds every
//   chunk D/2 ms in each direction (D ms more per round trip); both reads go through it. Its
//   buffers are unbounded, so it adds delay, never a window of its own.
// --peer-netns=NAME starts the peer inside that network namespace, listening on --peer-host,
//   for a delay made by the kernel instead (bench/netem_window.sh sets one up).

#include <arpa/inet.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grpc_frames.h"
#include "ratio_reporter.h"
#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "runtime/task.h"
#include "support/python_peer.h"

namespace {

using quotarch::tests::support::PeerOptions;
using quotarch::tests::support::PythonPeer;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t bytes = 64u << 20;
  std::size_t message_size = 64u << 10;
  double delay_ms = 0;
  std::string netns;
  std::string peer_host = "127.0.0.1";
};
Options g_opts;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_grpc_channel_throughput: %s\n", what.c_str());
  std::exit(1);
}

int connect_to(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) die("not an IPv4 address: " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A socket listening on a free loopback port; `port` is set to it.
int listen_loopback(const char* what, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die(std::string(what) + " listen: " + std::strerror(errno));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Forwards each accepted connection to a target, holding every chunk `one_way` in each
// direction before it is written on.
class DelayRelay {
 public:
  DelayRelay(std::string target_host, std::uint16_t target_port, std::chrono::microseconds one_way)
      : host_(std::move(target_host)), target_port_(target_port), one_way_(one_way) {
    listen_fd_ = listen_loopback("relay", port_);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool eof = false;
  };

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int upstream = connect_to(host_, target_port_);
      // Each connection's four threads share its two descriptors; they close them at the end.
      auto fds = std::shared_ptr<int[]>(new int[2]{client, upstream}, [](int* f) {
        ::close(f[0]);
        ::close(f[1]);
        delete[] f;
      });
      forward(fds, client, upstream);
      forward(fds, upstream, client);
    }
  }

  void forward(std::shared_ptr<int[]> fds, int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    std::thread([fds, pipe, from, this] {
      std::string buf(256u << 10, '\0');
      for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        std::lock_guard lock(pipe->mu);
        if (n <= 0) {
          pipe->eof = true;
          pipe->cv.notify_all();
          return;
        }
        pipe->chunks.emplace_back(Clock::now() + one_way_, buf.substr(0, static_cast<std::size_t>(n)));
        pipe->cv.notify_all();
      }
    }).detach();
    std::thread([fds, pipe, to] {
      for (;;) {
        std::unique_lock lock(pipe->mu);
        pipe->cv.wait(lock, [&] { return !pipe->chunks.empty() || pipe->eof; });
        if (pipe->chunks.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        const auto due = pipe->chunks.front().first;
        if (Clock::now() < due) {
          pipe->cv.wait_until(lock, due);
          continue;
        }
        std::string chunk = std::move(pipe->chunks.front().second);
        pipe->chunks.pop_front();
        lock.unlock();
        for (std::size_t sent = 0; sent < chunk.size();) {
          const ssize_t n = ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
      }
    }).detach();
  }

  std::string host_;
  std::uint16_t target_port_;
  std::chrono::microseconds one_way_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the peer's start inside a network namespace (the spawned child inherits the calling
// thread's namespace), then returns this thread to its own.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    if (name.empty()) return;
    own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string path = "/run/netns/" + name;
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      die("enter network namespace " + name + ": " + std::strerror(errno));
    }
    ::close(target);
  }
  ~NetnsScope() {
    if (own_ < 0) return;
    if (::setns(own_, CLONE_NEWNET) != 0) die(std::string("leave network namespace: ") + std::strerror(errno));
    ::close(own_);
  }

 private:
  int own_ = -1;
};


// ---- the in-process serving side ----

using quotarch::bench::varint;

// A ResponseData of exactly n bytes, as the stand-in builds it: compressed_data of 'q' bytes,
// padded with an original_size field where its length prefix would not come out even.
std::string sized_message(std::size_t n) {
  if (n == 0) return {};
  for (const std::string& pad : {std::string(), std::string("\x18\x01", 2),
                                std::string("\x18\x80\x01", 3)}) {
    if (n < pad.size() + 1) continue;
    const std::size_t rest = n - pad.size();
    for (std::size_t width = 1; width <= 5 && width + 1 <= rest; ++width) {
      const std::size_t d = rest - 1 - width;
      if (varint(d).size() == width) return "\x0a" + varint(d) + std::string(d, 'q') + pad;
    }
  }
  die("no ResponseData is " + std::to_string(n) + " byte(s) long");
}

// The frames of one response: about `total` bytes of gRPC frames of `message_size`-byte
// messages, the same bytes the stand-in's "stream" plan sends.
std::vector<std::uint8_t> stream_blob(std::size_t total, std::size_t message_size) {
  const std::string frame = quotarch::bench::grpc_frame(sized_message(message_size));
  const auto count = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::llround(static_cast<double>(total) / frame.size())));
  std::vector<std::uint8_t> out;
  out.reserve(count * frame.size());
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A listening loopback socket served by one thread, one accepted connection at a time; the
// thread's CPU clock is readable while the process runs.
class ServingThread {
 public:
  template <class Serve>
  explicit ServingThread(Serve serve) {
    listen_fd_ = listen_loopback("server", port_);
    std::thread t([this, serve = std::move(serve)]() mutable {
      quotarch::bench::serve_each(listen_fd_, serve);
    });
    if (::pthread_getcpuclockid(t.native_handle(), &clock_) != 0) die("pthread_getcpuclockid");
    t.detach();  // serves until the process ends
  }
  std::uint16_t port() const { return port_; }
  // CPU seconds this thread has used.
  double cpu_seconds() const {
    timespec ts{};
    ::clock_gettime(clock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  clockid_t clock_{};
};

// Serves every request on a connection with the whole blob as its response body (DATA frames
// written straight from the blob), then trailers with grpc-status 0.
class H2FrameServer {
 public:
  explicit H2FrameServer(std::shared_ptr<const std::vector<std::uint8_t>> blob)
      : blob_(std::move(blob)), thread_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return thread_.port(); }
  double cpu_seconds() const { return thread_.cpu_seconds(); }

 private:
  struct Conn {
    int fd;
    const std::vector<std::uint8_t>* blob;
    std::map<std::int32_t, std::size_t> sent;  // open response streams -> body bytes sent
  };

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t n, int,
                         void* ud) {
    if (!write_all(static_cast<Conn*>(ud)->fd, data, n)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return static_cast<ssize_t>(n);
  }
  static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                          std::size_t length, nghttp2_data_source*, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    auto& sent = c->sent[frame->hd.stream_id];
    iovec iov[2] = {{const_cast<std::uint8_t*>(framehd), 9},
                    {const_cast<std::uint8_t*>(c->blob->data() + sent), length}};
    std::size_t left = 9 + length;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    while (left > 0) {
      const ssize_t w = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
      if (w <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      left -= static_cast<std::size_t>(w);
      for (auto done = static_cast<std::size_t>(w); done > 0;) {
        const std::size_t k = std::min(done, msg.msg_iov->iov_len);
        msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + k;
        msg.msg_iov->iov_len -= k;
        done -= k;
        if (msg.msg_iov->iov_len == 0 && msg.msg_iovlen > 1) {
          ++msg.msg_iov;
          --msg.msg_iovlen;
        }
      }
    }
    sent += length;
    return 0;
  }
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t*,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* ud) {
    auto* c = static_cast<Conn*>(ud);
    const std::size_t left = c->blob->size() - c->sent[stream_id];
    const std::size_t n = std::min(length, left);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      if (quotarch::bench::submit_grpc_ok_trailer(session, stream_id) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) return 0;
    c->sent[frame->hd.stream_id] = 0;
    return quotarch::bench::submit_grpc_response(session, frame->hd.stream_id, &read_body);
  }
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
    static_cast<Conn*>(ud)->sent.erase(stream_id);
    return 0;
  }

  void serve(int fd) {
    Conn c{fd, blob_.get(), {}};
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &on_send);
    nghttp2_session_callbacks_set_send_data_callback(cbs, &on_send_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<std::uint8_t> buf(64u << 10);
    // Blocking writes: the client reads all the time. Everything that can go goes, then the
    // server waits for the client's next bytes (its WINDOW_UPDATE credit, a new request).
    while (nghttp2_session_send(session) == 0 &&
           (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || nghttp2_session_mem_recv(session, buf.data(), static_cast<std::size_t>(n)) < 0) {
        break;
      }
    }
    nghttp2_session_del(session);
  }

  std::shared_ptr<const std::vector<std::uint8_t>> blob_;
  ServingThread thread_;
};

// Writes the blob on every accepted connection, then closes it.
class RawFrameSource {
 public:
  explicit RawFrameSource(std::shared_ptr<const std::vector<std::uint8_t>> blob)
      : blob_(std::move(blob)),
        thread_([this](int fd) { write_all(fd, blob_->data(), blob_->size()); }) {}
  std::uint16_t port() const { return thread_.port(); }
  double cpu_seconds() const { return thread_.cpu_seconds(); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> blob_;
  ServingThread thread_;
};

// CPU seconds of the whole process, all threads, user and system.
double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Setup {
  std::unique_ptr<PythonPeer> peer;
  std::optional<DelayRelay> h2_relay, raw_relay;
  std::string host;  // where the client connects: the peer, or the relay in front of it
  std::uint16_t h2_port = 0, raw_port = 0;
  std::size_t stream_bytes = 0;  // bytes of frames one response carries
  std::unique_ptr<quotarch::grpc::channel::Channel> channel;
  // The in-process rows (none under an added delay).
  std::unique_ptr<H2FrameServer> local_h2;
  std::unique_ptr<RawFrameSource> local_raw;
  std::size_t local_bytes = 0;
  std::unique_ptr<quotarch::grpc::channel::Channel> local_channel;
};
Setup* g_setup = nullptr;

std::unique_ptr<quotarch::grpc::channel::Channel> connect_channel(const std::string& host,
                                                                  std::uint16_t port) {
  auto ch = quotarch::runtime::block_on(
      quotarch::grpc::channel::Channel::connect_h2c_with_max_message_size(
          host, port, std::max<std::size_t>(4u << 20, g_opts.message_size)));
  if (!ch) die(ch.error().message.str());
  if (!*ch) die((*ch).error().to_string().str());
  return std::move(**ch);
}

void set_up() {
  auto* s = new Setup();
  {
    NetnsScope ns(g_opts.netns);
    auto peer = PythonPeer::start(PeerOptions{.script = "h2raw/server.py",
                                              .args = {"--host", g_opts.peer_host},
                                              .lifetime = std::chrono::seconds(3600)});
    if (!peer) die(peer.error());
    s->peer = std::move(*peer);
  }
  const nlohmann::json plan = {{"scenario", "stream"},
                               {"total_bytes", g_opts.bytes},
                               {"message_size", g_opts.message_size}};
  if (auto r = s->peer->command("script", {{"script", {{"default", plan}}}}); !r) die(r.error());
  auto raw = s->peer->command(
      "raw_source", {{"total_bytes", g_opts.bytes}, {"message_size", g_opts.message_size}},
      std::chrono::seconds(120));
  if (!raw) die(raw.error());
  s->stream_bytes = (*raw)["bytes"].get<std::size_t>();
  s->host = g_opts.peer_host;
  s->h2_port = s->peer->port();
  s->raw_port = (*raw)["port"].get<std::uint16_t>();
  if (g_opts.delay_ms > 0) {
    const auto one_way = std::chrono::microseconds(static_cast<long>(g_opts.delay_ms * 500));
    s->h2_relay.emplace(s->host, s->h2_port, one_way);
    s->raw_relay.emplace(s->host, s->raw_port, one_way);
    s->host = "127.0.0.1";
    s->h2_port = s->h2_relay->port();
    s->raw_port = s->raw_relay->port();
  }
  s->channel = connect_channel(s->host, s->h2_port);
  if (g_opts.delay_ms <= 0 && g_opts.netns.empty()) {
    auto blob = std::make_shared<const std::vector<std::uint8_t>>(
        stream_blob(g_opts.bytes, g_opts.message_size));
    s->local_bytes = blob->size();
    s->local_h2 = std::make_unique<H2FrameServer>(blob);
    s->local_raw = std::make_unique<RawFrameSource>(blob);
    s->local_channel = connect_channel("127.0.0.1", s->local_h2->port());
  }
  g_setup = s;
}

// The bytes read from a raw source until it closes.
std::size_t raw_read(const std::string& host, std::uint16_t port) {
  const int fd = connect_to(host, port);
  static thread_local std::vector<char> buf(256u << 10);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// One call of the stream plan on `channel`, read to its end; the payload bytes it carried.
asio::awaitable<std::size_t> channel_read(quotarch::grpc::channel::Channel& channel) {
  static const auto request = quotarch::grpc::Bytes::copy_of(
      std::vector<std::uint8_t>{0, 0, 0, 0, 2, 0x12, 0x00});
  auto reader = co_await channel.server_streaming_frame(
      "/BetaEndpoints.BetaKestrium/GetStockListSymbols", request);
  if (!reader) die("call: " + reader.error().to_string().str());
  std::size_t total = 0;
  while (auto item = co_await reader->next()) {
    if (!*item) die("read: " + item->error().to_string().str());
    total += (**item).compressed_data.size();
  }
  co_return total;
}

// The client's CPU seconds per GB over a benchmark's timed loop: the process's CPU time less
// that of the in-process serving thread, if any (a Python peer runs in its own process), whose
// own figure is reported beside it.
class ClientCpu {
 public:
  explicit ClientCpu(std::function<double()> server_cpu = {})
      : server_cpu_(std::move(server_cpu)), start_(process_cpu_seconds()), server_start_(server()) {}
  void report(benchmark::State& state, std::size_t bytes) const {
    const double server_cpu = server() - server_start_;
    const double cpu = process_cpu_seconds() - start_ - server_cpu;
    const double gb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e9;
    state.counters["client_cpu_s_per_GB"] = cpu / gb;
    if (server_cpu_) state.counters["server_cpu_s_per_GB"] = server_cpu / gb;
  }

 private:
  double server() const { return server_cpu_ ? server_cpu_() : 0.0; }
  std::function<double()> server_cpu_;
  double start_;
  double server_start_;
};

void raw_bench(benchmark::State& state, const std::string& host, std::uint16_t port,
               std::size_t bytes, std::function<double()> server_cpu) {
  ClientCpu cpu(std::move(server_cpu));
  for (auto _ : state) {
    if (raw_read(host, port) != bytes) state.SkipWithError("short raw read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  cpu.report(state, bytes);
}

void channel_bench(benchmark::State& state, quotarch::grpc::channel::Channel& channel,
                   std::size_t bytes, std::function<double()> server_cpu) {
  // Each message is 5 bytes of header, a few bytes of ResponseData framing and its payload.
  const std::size_t frame = bytes / (bytes / (g_opts.message_size + 5));
  const std::size_t messages = bytes / frame;
  ClientCpu cpu(std::move(server_cpu));
  for (auto _ : state) {
    auto payload = quotarch::runtime::block_on(channel_read(channel));
    if (!payload || *payload == 0 || *payload > bytes - 5 * messages) {
      state.SkipWithError("short response");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  cpu.report(state, bytes);
}

void BM_RawTcp(benchmark::State& state) {
  raw_bench(state, g_setup->host, g_setup->raw_port, g_setup->stream_bytes, {});
}
void BM_Channel(benchmark::State& state) {
  channel_bench(state, *g_setup->channel, g_setup->stream_bytes, {});
}
void BM_RawTcp_InProcess(benchmark::State& state) {
  raw_bench(state, "127.0.0.1", g_setup->local_raw->port(), g_setup->local_bytes,
            [] { return g_setup->local_raw->cpu_seconds(); });
}
void BM_Channel_InProcess(benchmark::State& state) {
  channel_bench(state, *g_setup->local_channel, g_setup->local_bytes,
                [] { return g_setup->local_h2->cpu_seconds(); });
}

std::optional<std::string> flag(std::string_view arg, std::string_view name) {
  if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=') {
    return std::nullopt;
  }
  return std::string(arg.substr(name.size() + 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (auto v = flag(a, "--bytes")) g_opts.bytes = std::stoull(*v);
    else if (auto v2 = flag(a, "--message-size")) g_opts.message_size = std::stoull(*v2);
    else if (auto v3 = flag(a, "--delay-ms")) g_opts.delay_ms = std::stod(*v3);
    else if (auto v4 = flag(a, "--peer-netns")) g_opts.netns = *v4;
    else if (auto v5 = flag(a, "--peer-host")) g_opts.peer_host = *v5;
    else rest.push_back(argv[i]);
  }
  set_up();
  const bool local = g_setup->local_channel != nullptr;
  benchmark::RegisterBenchmark("BM_RawTcp", BM_RawTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Channel", BM_Channel)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (local) {
    benchmark::RegisterBenchmark("BM_RawTcp_InProcess", BM_RawTcp_InProcess)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Channel_InProcess", BM_Channel_InProcess)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  quotarch::bench::RatioReporter reporter;
  int rest_argc = static_cast<int>(rest.size());
  if (!quotarch::bench::run_benchmarks(reporter, rest_argc, rest.data())) return 1;

  // One pair of rows: the raw read and the channel against the same peer.
  auto pair = [&](const char* peer, const std::string& raw_name, const std::string& h2_name,
                  std::size_t stream_bytes) {
    if (!reporter.has(raw_name) || !reporter.has(h2_name)) return;
    const double bytes = static_cast<double>(stream_bytes);
    const double raw = bytes / reporter.ns(raw_name) * 1e3;  // MB/s (10^6 bytes)
    const double h2 = bytes / reporter.ns(h2_name) * 1e3;
    const double raw_cpu = reporter.counter(raw_name, "client_cpu_s_per_GB");
    const double h2_cpu = reporter.counter(h2_name, "client_cpu_s_per_GB");
    std::printf("\n%s: response of %zu bytes in %zu-byte messages, added round trip %.1f ms%s\n",
                peer, stream_bytes, g_opts.message_size, g_opts.delay_ms,
                g_opts.netns.empty() ? "" : " (peer in a network namespace)");
    std::printf("  raw TCP copy       %10.1f MB/s                        client CPU %.3f s/GB\n",
                raw, raw_cpu);
    std::printf("  one gRPC channel   %10.1f MB/s   (%.3fx of raw TCP)   client CPU %.3f s/GB"
                " (%.1fx of raw TCP)\n",
                h2, h2 / raw, h2_cpu, h2_cpu / raw_cpu);
    if (const double server = reporter.counter(h2_name, "server_cpu_s_per_GB"); server > 0) {
      std::printf("  (the serving thread's own CPU beside the channel: %.3f s/GB)\n", server);
    }
    if (g_opts.delay_ms > 0) {
      const double bound = 65535.0 / (g_opts.delay_ms * 1e3);
      std::printf("  64 KiB window / RTT bound: %.1f MB/s\n", bound);
      std::printf("  one channel: %.2f of the window's ceiling (target >= 0.9)  %s\n", h2 / bound,
                  h2 / bound >= 0.9 ? "ok" : "OUTSIDE");
      std::printf("  (client CPU includes the delay relay's threads)\n");
    }
  };
  pair("scripted Python peer", "BM_RawTcp/real_time", "BM_Channel/real_time", g_setup->stream_bytes);
  if (local) {
    pair("in-process nghttp2 server", "BM_RawTcp_InProcess/real_time",
         "BM_Channel_InProcess/real_time", g_setup->local_bytes);
  }
  g_setup->channel.reset();
  g_setup->local_channel.reset();
  return 0;
}
