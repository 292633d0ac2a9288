// One channel's throughput for one large server-streamed response, beside a plain TCP read of
// the same bytes from the same peer in the same run. The peer is the scripted HTTP/2 stand-in
// (testing/peers/h2raw): its "stream" plan sends gRPC frames as fast as flow control lets it,
// and its raw source writes those very frames on a plain TCP connection.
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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Forwards each accepted connection to a target, holding every chunk `one_way` in each
// direction before it is written on.
class DelayRelay {
 public:
  DelayRelay(std::string target_host, std::uint16_t target_port, std::chrono::microseconds one_way)
      : host_(std::move(target_host)), target_port_(target_port), one_way_(one_way) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die(std::string("relay listen: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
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

struct Setup {
  std::unique_ptr<PythonPeer> peer;
  std::optional<DelayRelay> h2_relay, raw_relay;
  std::string host;  // where the client connects: the peer, or the relay in front of it
  std::uint16_t h2_port = 0, raw_port = 0;
  std::size_t stream_bytes = 0;  // bytes of frames one response carries
  std::unique_ptr<quotarch::grpc::channel::Channel> channel;
};
Setup* g_setup = nullptr;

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
  auto ch = quotarch::runtime::block_on(
      quotarch::grpc::channel::Channel::connect_h2c_with_max_message_size(
          s->host, s->h2_port, std::max<std::size_t>(4u << 20, g_opts.message_size)));
  if (!ch) die(ch.error().message);
  if (!*ch) die((*ch).error().to_string());
  s->channel = std::move(**ch);
  g_setup = s;
}

// The frames read from the raw source until it closes.
std::size_t raw_read() {
  const int fd = connect_to(g_setup->host, g_setup->raw_port);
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

// One call of the stream plan, read to its end; the frame bytes it carried.
asio::awaitable<std::size_t> channel_read() {
  static const auto request = quotarch::grpc::Bytes::copy_of(
      std::vector<std::uint8_t>{0, 0, 0, 0, 2, 0x12, 0x00});
  auto reader = co_await g_setup->channel->server_streaming_frame(
      "/BetaEndpoints.BetaKestrium/GetStockListSymbols", request);
  if (!reader) die("call: " + reader.error().to_string());
  std::size_t total = 0;
  while (auto item = co_await reader->next()) {
    if (!*item) die("read: " + item->error().to_string());
    total += (**item).compressed_data.size();
  }
  co_return total;
}

void BM_RawTcp(benchmark::State& state) {
  for (auto _ : state) {
    if (raw_read() != g_setup->stream_bytes) state.SkipWithError("short raw read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->stream_bytes));
}

void BM_Channel(benchmark::State& state) {
  // Each message is 5 bytes of header, a few bytes of ResponseData framing and its payload.
  const std::size_t frame = g_setup->stream_bytes / (g_setup->stream_bytes / (g_opts.message_size + 5));
  const std::size_t messages = g_setup->stream_bytes / frame;
  for (auto _ : state) {
    auto payload = quotarch::runtime::block_on(channel_read());
    if (!payload || *payload == 0 || *payload > g_setup->stream_bytes - 5 * messages) {
      state.SkipWithError("short response");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->stream_bytes));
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
  benchmark::RegisterBenchmark("BM_RawTcp", BM_RawTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Channel", BM_Channel)->UseRealTime()->Unit(benchmark::kMillisecond);
  const std::string kRaw = "BM_RawTcp/real_time", kChannel = "BM_Channel/real_time";
  quotarch::bench::RatioReporter reporter;
  int rest_argc = static_cast<int>(rest.size());
  if (!quotarch::bench::run_benchmarks(reporter, rest_argc, rest.data())) return 1;

  if (reporter.has(kRaw) && reporter.has(kChannel)) {
    const double bytes = static_cast<double>(g_setup->stream_bytes);
    const double raw = bytes / reporter.ns(kRaw) * 1e3;  // MB/s (10^6 bytes)
    const double h2 = bytes / reporter.ns(kChannel) * 1e3;
    std::printf("\nresponse of %zu bytes in %zu-byte messages, added round trip %.1f ms%s\n",
                g_setup->stream_bytes, g_opts.message_size, g_opts.delay_ms,
                g_opts.netns.empty() ? "" : " (peer in a network namespace)");
    std::printf("  raw TCP copy       %10.1f MB/s\n", raw);
    std::printf("  one gRPC channel   %10.1f MB/s   (%.3fx of raw TCP)\n", h2, h2 / raw);
    if (g_opts.delay_ms > 0) {
      std::printf("  64 KiB window / RTT bound: %.1f MB/s\n", 65535.0 / (g_opts.delay_ms * 1e3));
    }
  }
  g_setup->channel.reset();
  return 0;
}
