#pragma once

// The process-wide shared runtime: one io_context run by one thread per CPU the process may
// use (its affinity mask), and a separate blocking pool for work that may block (files,
// libcurl, result wrapping). Both are created on first use and live until the process ends;
// they are never torn down, so no static destructor ever waits for a worker.
//
// A child made by fork has none of the parent's threads and may find its locks held: it makes
// a runtime of its own on first use and never touches the parent's (left behind, unfreed).

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "error/error.h"

namespace quotarch::runtime {

class Runtime {
 public:
  // The shared runtime, its threads started by the first call. When the system refuses a
  // thread, the error names the runtime and the system's reason; the threads that did start
  // keep serving, and the next call starts the missing ones. Concurrent first callers wait for
  // the one that starts them.
  static Result<Runtime*> try_shared();
  // As try_shared, for code that cannot go on without the runtime: a failure ends the process
  // with the error's text.
  static Runtime& shared();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() noexcept { return io_; }
  // Work that a worker hands to the runtime (a strand passing itself on, a coroutine resumed,
  // a task started) waits on that worker until its current handler returns, and is then queued
  // for whichever worker is free, without waking an idle one for it: the worker that queued it
  // is about to be free itself. Work from other threads wakes a worker as ever.
  asio::any_io_executor executor() noexcept;
  // Post work here through spawn_blocking, which marks the thread and guards the body. Run by
  // threads of our own: nothing between a job and the thread's start catches a forced unwind
  // (the interpreter ending a thread that attaches while it finalizes).
  asio::io_context& blocking_pool() noexcept { return pool_; }
  std::size_t worker_count() const noexcept { return workers_; }
  std::size_t blocking_thread_count() const noexcept { return blocking_threads_; }

 private:
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime() = delete;  // lives as long as the process

  // Starts the threads not yet running; stops at the first the system refuses.
  Result<void> start_threads();

  std::size_t workers_;
  std::size_t blocking_threads_;
  asio::io_context io_;
  // Keeps the workers serving forever, even with no task in flight.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Served by the threads start_threads makes, so that a refused thread is an error to report
  // rather than a half-built pool.
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> pool_work_;
  std::mutex start_mutex_;
  std::size_t workers_started_ = 0;
  std::size_t blocking_started_ = 0;
};

// The executor for a new connection's transport: one of a small set of io_contexts (one per
// usable CPU, at most 8), each run by a thread of its own ("quotarch-io-{i}"), handed out in
// turn and started on first use. A socket made on it, and everything its connection runs on
// that executor, stays on that one thread. Should the system refuse such a thread, the shared
// runtime's executor serves instead.
asio::any_io_executor connection_executor();

// The id of this process, kept current in a forked child; one atomic load. An object made with
// the runtime of one process compares it with the id it was made under before it waits on
// threads that a child does not have.
int process_id() noexcept;

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t usable_cpu_count() noexcept;

// True on the runtime's workers, on blocking-pool threads and on any thread inside a
// RuntimeThreadScope (decoder threads, threads inside a bridge wait). Code that would block the
// calling thread on the runtime refuses to run there instead of deadlocking.
bool in_runtime_thread() noexcept;

// True on a runtime's own threads: its workers, its blocking pool's threads and the connection
// I/O threads, which last as long as the runtime (the shared one: the process).
bool on_runtime_own_thread() noexcept;

// Marks the current thread as a runtime-owned thread for its lifetime; nests.
class RuntimeThreadScope {
 public:
  RuntimeThreadScope() noexcept;
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;
};

// Where an exception that escaped a task or thread body is reported (it never reaches
// std::terminate). The default writes one line to stderr; the logging layer may install its own.
using PanicReporter = void (*)(std::string_view where, std::string_view what) noexcept;
void set_panic_reporter(PanicReporter reporter) noexcept;
void report_panic(std::string_view where, std::string_view what) noexcept;

// Text of the exception currently being handled, screened: a library's text (a parser's,
// say) may quote what a peer sent. Call inside a catch block.
error::ServerText current_exception_text() noexcept;

}  // namespace quotarch::runtime
