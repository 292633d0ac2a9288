#include "arrow/pieces.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.h"

namespace quotarch::arrow {
namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kSerialBytes = std::size_t{2} << 20;

// What the caller and the helpers share. A helper that starts after the last piece was taken
// finds nothing to do and never touches `work`, which lives only as long as the caller waits.
struct Job {
  const std::function<void(std::size_t)>* work;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable all_done;
  std::size_t done = 0;  // under mu
  std::size_t failed_at = 0;
  std::exception_ptr failure;

  // Takes pieces until none is left.
  void take_pieces() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::exception_ptr err;
      try {
        (*work)(i);
      } catch (...) {
        err = std::current_exception();
      }
      std::lock_guard lock(mu);
      if (err && (!failure || i < failed_at)) {
        failure = std::move(err);
        failed_at = i;
      }
      if (++done == count) all_done.notify_all();
    }
  }
};

}  // namespace

std::size_t piece_count(std::size_t items, std::size_t item_bytes) noexcept {
  const std::size_t bytes = items * std::max<std::size_t>(item_bytes, 1);
  if (items < 2 || bytes < kSerialBytes) return items == 0 ? 0 : 1;
  return std::min(items, (bytes + kPieceBytes - 1) / kPieceBytes);
}

std::pair<std::size_t, std::size_t> piece_range(std::size_t piece, std::size_t pieces,
                                                std::size_t items) noexcept {
  // The first `items % pieces` pieces take one item more; no product can overflow.
  const std::size_t each = items / pieces;
  const std::size_t more = items % pieces;
  const auto start = [&](std::size_t p) { return p * each + std::min(p, more); };
  return {start(piece), start(piece + 1)};
}

void run_pieces(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  runtime::Runtime* rt = nullptr;
  if (count > 1 && !runtime::in_runtime_thread()) {
    if (auto shared = runtime::Runtime::try_shared()) rt = *shared;
  }
  if (rt == nullptr) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->work = &work;
  job->count = count;
  const std::size_t helpers = std::min(rt->worker_count(), count - 1);
  for (std::size_t h = 0; h < helpers; ++h) {
    asio::post(rt->io_context(), [job] { job->take_pieces(); });
  }
  job->take_pieces();
  std::unique_lock lock(job->mu);
  job->all_done.wait(lock, [&] { return job->done == count; });
  // The failure leaves the job (and no helper keeps a copy): a helper may drop the job's last
  // reference after the caller has caught and released the exception.
  if (job->failure) std::rethrow_exception(std::exchange(job->failure, nullptr));
}

}  // namespace quotarch::arrow
