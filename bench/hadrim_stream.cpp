// A large historical response streamed chunk by chunk into a handler that does nothing, beside
// the buffered request of the same response, in the same run: the historical client logs in at
// the Galdor stand-in and opens one channel to the historical stand-in (h2c), which serves a few
// quote chunks of its own tables, repeated.
//
//   bench_hadrim_stream [--repeat=N] [--repetitions=R]
//
// Rows per second of each (best of R runs) and their ratio; peak memory is the process's
// resident high-water mark, taken after the streamed runs (which come first) and again after the
// buffered ones: a stream holds about one chunk, a buffered request all of the records.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "auth/galdor/login.h"
#include "hadrim/client.h"
#include "hadrim/endpoints/chunk_handler.h"
#include "runtime/task.h"
#include "support/python_peer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using quotarch::tests::support::PythonPeer;
using Clock = std::chrono::steady_clock;
using Tick = vexa::types::tick::QuoteTick;
namespace hadrim = quotarch::hadrim;

constexpr const char* kAccessKey = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f";
constexpr std::size_t kRowsPerCall = 40000;  // the table the stand-in builds, cut into 8 chunks
constexpr std::size_t kChunkRows = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hadrim_stream: %s\n", what.c_str());
  std::exit(1);
}

std::size_t peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) / 1024;
}

double best_seconds(std::size_t repetitions, std::size_t expected_rows,
                    const std::function<std::size_t()>& run) {
  double best = 1e300;
  for (std::size_t i = 0; i < repetitions; ++i) {
    const auto t0 = Clock::now();
    const std::size_t rows = run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rows != expected_rows) die("got " + std::to_string(rows) + " rows");
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t repeat = 100;
  std::size_t repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--repeat=")) {
      repeat = std::max<std::size_t>(1, std::stoull(std::string(a.substr(9))));
    } else if (a.starts_with("--repetitions=")) {
      repetitions = std::max<std::size_t>(1, std::stoull(std::string(a.substr(14))));
    } else {
      die("unknown argument " + std::string(a));
    }
  }
  const std::size_t rows = kRowsPerCall * repeat;

  auto galdor = PythonPeer::start({.script = "galdor/server.py",
                                   .args = {"--access-key", kAccessKey},
                                   .lifetime = std::chrono::seconds(3600)});
  if (!galdor) die(galdor.error());
  auto stand_in = PythonPeer::start({.script = "hadrim/server.py", .lifetime = std::chrono::seconds(3600)});
  if (!stand_in) die(stand_in.error());
  ::setenv(std::string(quotarch::auth::galdor::kCaFileVariable).c_str(), (*galdor)->ca_path().c_str(), 1);
  ::setenv(std::string(quotarch::auth::galdor::kAccessKeyVariable).c_str(), kAccessKey, 1);
  const nlohmann::json plan = {{"rows", kRowsPerCall}, {"chunk_rows", kChunkRows}, {"repeat", repeat}};
  if (auto r = (*stand_in)->command("script", {{"script", {{"default", plan}}}}); !r) die(r.error());

  quotarch::config::DirectConfig config;
  config.auth.galdor_url =
      "https://localhost:" + std::to_string((*galdor)->port()) + "/identity/terminal/auth_user";
  config.hadrim.host = "127.0.0.1";
  config.hadrim.port = (*stand_in)->port();
  config.hadrim.tls = false;
  config.hadrim.concurrent_requests = 1;
  config.hadrim.warn_on_buffered_threshold_bytes = 0;
  const auto creds = quotarch::auth::creds::Credentials::make(
      "user@example.com", quotarch::auth::creds::WipedString("secret"));
  auto connected = quotarch::runtime::block_on(hadrim::HadrimClient::connect(creds, config));
  if (!connected) die(connected.error().message);
  if (!*connected) die(connected->error().to_string());
  const std::shared_ptr<hadrim::HadrimClient> client = std::move(**connected);

  const std::size_t rss_start = peak_rss_mib();
  const double streamed = best_seconds(repetitions, rows, [&] {
    std::size_t seen = 0;
    auto handler = hadrim::macros::make_chunk_handler<Tick>(
        [&seen](std::span<const Tick> records) { seen += records.size(); });
    auto r = quotarch::runtime::block_on(client->stock_history_quote("SPY", "20240102").stream(handler));
    if (!r) die(r.error().message);
    if (!*r) die(r->error().to_string());
    return seen;
  });
  const std::size_t rss_streamed = peak_rss_mib();
  const double buffered = best_seconds(repetitions, rows, [&] {
    auto r = quotarch::runtime::block_on(client->stock_history_quote("SPY", "20240102").into_future());
    if (!r) die(r.error().message);
    if (!*r) die(r->error().to_string());
    return (*r)->size();
  });
  const std::size_t rss_buffered = peak_rss_mib();

  std::printf("%zu rows of QuoteTick (%zu B each) per request, %zu-row chunks, best of %zu\n", rows,
              sizeof(Tick), kChunkRows, repetitions);
  std::printf("  streamed, no-op handler   %8.2f M rows/s   peak RSS %5zu MiB (+%zu)\n",
              rows / streamed / 1e6, rss_streamed, rss_streamed - rss_start);
  std::printf("  buffered (baseline)       %8.2f M rows/s   peak RSS %5zu MiB (+%zu)\n",
              rows / buffered / 1e6, rss_buffered, rss_buffered - rss_streamed);
  std::printf("  streamed / buffered       %8.2fx\n", buffered / streamed);
  return 0;
}
