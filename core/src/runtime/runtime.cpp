#include "runtime/runtime.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <memory>
#include <new>
#include <vector>

#include "auth/known_secrets.h"
#include "common/fork_gate.h"
#include "common/thread_name.h"
#include "common/thread_scratch.h"
#include "runtime/first_use.h"

namespace quotarch::runtime {
namespace {

QUOTARCH_INITIAL_EXEC thread_local int runtime_thread_depth = 0;
QUOTARCH_INITIAL_EXEC thread_local bool runtime_own_thread = false;  // set by serve()

void default_reporter(std::string_view where, std::string_view what) noexcept {
  std::fprintf(stderr, "quotarch: uncaught exception in %.*s: %.*s\n",
               static_cast<int>(where.size()), where.data(), static_cast<int>(what.size()),
               what.data());
}

std::atomic<PanicReporter> panic_reporter{&default_reporter};

// Runs `body` until it returns normally; a handler that threw is reported and the loop goes on
// serving the other tasks.
template <class Body>
void serve(const char* where, Body&& body) {
  runtime_own_thread = true;
  for (;;) {
    try {
      body();
      return;
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: let it go
    } catch (...) {
      report_panic(where, current_exception_text().view());
    }
  }
}

// Formatted in place: a thread's name costs it no allocation, which could fail.
void name_thread(const char* prefix, std::size_t i) {
  char name[common::kThreadNameMax + 1];
  std::snprintf(name, sizeof name, "%s%zu", prefix, i);
  common::name_this_thread(name);
}

Error cannot_start(const std::system_error& e) {
  return Error::io(e.code(), {"the async runtime could not be created: ", error::ours(e.what())});
}

class IoContexts;

// What one process has made: the shared runtime and the connections' I/O contexts. A forked
// child starts from a fresh one; the parent's stays behind untouched (its threads are not in
// the child, and its locks may be held by them).
struct ProcessState {
  std::mutex make_mutex;
  Runtime* runtime = nullptr;              // under make_mutex
  std::atomic<Runtime*> started{nullptr};  // every thread of `runtime` started
  std::mutex io_mutex;
  std::atomic<IoContexts*> io{nullptr};
};

std::atomic<ProcessState*> g_state{nullptr};
std::atomic<int> g_pid{0};

void after_fork_in_child() {
  g_pid.store(static_cast<int>(::getpid()));
  g_state.store(nullptr);
  // The forking thread may have been one of ours: in the child it is a plain thread.
  runtime_thread_depth = 0;
}

// Registered when the library is loaded, before any fork can matter.
[[maybe_unused]] const bool g_fork_handler_installed = [] {
  g_pid.store(static_cast<int>(::getpid()));
  return ::pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
}();

// This process's state; throws std::bad_alloc.
ProcessState& process_state() { return first_use(g_state); }

}  // namespace

int process_id() noexcept {
  const int pid = g_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : static_cast<int>(::getpid());
}

std::size_t usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

bool in_runtime_thread() noexcept {
  return runtime_thread_depth > 0;
}

bool on_runtime_own_thread() noexcept {
  return runtime_own_thread;
}

RuntimeThreadScope::RuntimeThreadScope() noexcept {
  ++runtime_thread_depth;
}
RuntimeThreadScope::~RuntimeThreadScope() {
  --runtime_thread_depth;
}

void set_panic_reporter(PanicReporter reporter) noexcept {
  panic_reporter.store(reporter != nullptr ? reporter : &default_reporter);
}

void report_panic(std::string_view where, std::string_view what) noexcept {
  panic_reporter.load()(where, what);
}

error::ServerText current_exception_text() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return auth::known_secrets::screened(e.what(), false);
    } catch (...) {
      return auth::known_secrets::screened("non-standard exception", false);
    }
  } catch (const std::bad_alloc&) {
    return {};  // the screen's own memory ran out: no text, rather than an end of the process
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers),
      blocking_threads_(blocking_threads),
      io_(static_cast<int>(workers)),
      work_(io_.get_executor()),
      pool_(static_cast<int>(blocking_threads)),
      pool_work_(pool_.get_executor()) {}

asio::any_io_executor Runtime::executor() noexcept {
  return asio::require(io_.get_executor(), asio::execution::relationship.continuation);
}

Result<void> Runtime::start_threads() {
  std::lock_guard lock(start_mutex_);
  // Those not yet running, the workers first, started together.
  const std::size_t workers = workers_ - workers_started_;
  const std::size_t blocking = blocking_threads_ - blocking_started_;
  auto started = common::start_threads(workers + blocking, [&](std::size_t k) {
    const bool worker = k < workers;
    const std::size_t i = worker ? workers_started_ + k : blocking_started_ + (k - workers);
    return [this, worker, i] {
      if (worker) {
        RuntimeThreadScope scope;
        name_thread("quotarch-rt-", i);
        serve("runtime worker", [this] { io_.run(); });
      } else {
        name_thread("quotarch-blk-", i);
        serve("blocking pool", [this] { pool_.run(); });
      }
    };
  });
  for (std::size_t k = 0; k < started.threads.size(); ++k) {
    if (!started.threads[k].joinable()) continue;
    started.threads[k].detach();
    ++(k < workers ? workers_started_ : blocking_started_);
  }
  if (started.error) return vexa::unexpected(cannot_start(*started.error));
  return {};
}

Result<Runtime*> Runtime::try_shared() {
  ProcessState* state = nullptr;
  Runtime* rt = nullptr;
  try {
    state = &process_state();
    if (Runtime* ready = state->started.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(state->make_mutex);
    // Made once per process; a throw here (no memory, no event facility) leaves it unmade for
    // the next call.
    if (state->runtime == nullptr) {
      const std::size_t cpus = usable_cpu_count();
      state->runtime = new Runtime(cpus, std::max<std::size_t>(8, 2 * cpus));
    }
    rt = state->runtime;
  } catch (const std::system_error& e) {
    return vexa::unexpected(cannot_start(e));
  } catch (...) {
    return vexa::unexpected(
        cannot_start(std::system_error(std::make_error_code(std::errc::not_enough_memory))));
  }
  if (auto r = rt->start_threads(); !r) return vexa::unexpected(std::move(r).error());
  state->started.store(rt, std::memory_order_release);
  return rt;
}

namespace {

// The connections' I/O contexts, made and started once per process, never torn down.
class IoContexts {
 public:
  IoContexts() {
    const std::size_t n = std::min<std::size_t>(8, usable_cpu_count());
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<Work>> work;  // in place before its context's thread runs
    for (std::size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(std::make_unique<Work>(contexts.back()->get_executor()));
    }
    // Room for those that start, before they run: they use their contexts from then on.
    contexts_.reserve(n);
    work_.reserve(n);
    auto started = common::start_threads(n, [&](std::size_t i) {
      return [io = contexts[i].get(), i] {
        RuntimeThreadScope scope;
        name_thread("quotarch-io-", i);
        serve("connection I/O", [io] { io->run(); });
      };
    });
    // Served by those that started.
    for (std::size_t i = 0; i < started.threads.size(); ++i) {
      if (!started.threads[i].joinable()) continue;
      started.threads[i].detach();
      contexts_.push_back(std::move(contexts[i]));
      work_.push_back(std::move(work[i]));
    }
  }

  asio::any_io_executor next() {
    if (contexts_.empty()) return Runtime::shared().executor();
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
  }

 private:
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Work>> work_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

asio::any_io_executor connection_executor() {
  ProcessState& state = process_state();
  IoContexts* contexts = state.io.load(std::memory_order_acquire);
  if (contexts == nullptr) {
    std::lock_guard lock(state.io_mutex);
    contexts = state.io.load(std::memory_order_relaxed);
    if (contexts == nullptr) {
      contexts = new IoContexts();
      state.io.store(contexts, std::memory_order_release);
    }
  }
  return contexts->next();
}

Runtime& Runtime::shared() {
  auto r = try_shared();
  if (!r) {
    std::fprintf(stderr, "quotarch: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return **r;
}

}  // namespace quotarch::runtime
