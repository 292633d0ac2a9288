#pragma once

// A fork waits for the steps a child must never inherit half-done, and none starts during one.
//
// - Starting a thread: the C library reuses the stack of a thread that has ended, and frees
//   that thread's dynamic thread-local blocks after it has taken the stack out of its cache and
//   before it clears their pointers. A child forked in between puts the stack back in its cache
//   with the pointers still set, and its own next thread frees them a second time (an abort in
//   the C library: "double free or corruption").
// - Making a TLS context or store: the TLS library takes global locks of its own while it makes
//   a context and a thread's random generator, and locks a certificate while it adds it to a
//   store, so a child forked in such a moment would find them held for ever.
// - A TLS handshake: each step of one (ours, and the HTTPS library's connect) takes the same
//   locks, fetching methods, drawing random numbers and keeping its error state.
// - A name look-up through the C library's resolver: each one takes the resolver's global lock
//   (it checks whether the resolver's configuration changed), which a fork does not reset, so a
//   child forked during one would wait for it for ever at its own first look-up. A look-up
//   waits only on the name servers, bounded by the resolver's time-outs. The thread's end takes
//   that lock too, for the state its look-ups left: common/name_lookup.h gives it back inside
//   the section.
// - A thread's share of the TLS library's state: the library keeps a list of the threads that
//   hold some, under one global lock that a thread takes as it joins (at its first use) and as
//   it leaves (from the library's thread-local destructor, after the thread's body), so a thread
//   of ours joins inside its start's section and leaves inside a section as it ends
//   (common/tls_thread_state.h).
// - The process set-up (observability/process_setup.h): the libraries' global state.
// - The cache of large blocks (common/pages.h): locked across the fork once the sections are
//   closed (a section may be freeing a block), so the child finds its lists whole.
//
// Each such step is a `ForkQuiet` section. A fork (through the process's fork handlers, at load)
// is pending from its first handler on: from then no new section opens, and it waits only for
// those already open; once it is done the sections held off go on, and in the child the gate
// starts afresh. A section never waits for anything but the gate (and, where a library's call
// waits on its socket inside it, the peer: a connect of the HTTPS library's, a handshake of the
// live stream's, each bounded by its time-outs), so a fork's wait is as short as the
// longest step; nothing inside one may register fork handlers (that waits for the fork), so a
// library's own first set-up is done before its section opens.
//
// A section is opened and closed on one thread and never spans an asynchronous wait: a thread
// that must run for it to close could be held off by the pending fork (an asynchronous
// handshake is a section for each of its steps). Sections nest on a thread: an inner one is part
// of the outer and never waits.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/thread_scratch.h"
#include "common/tls_thread_state.h"

namespace quotarch::common {

class ForkQuiet {
 public:
  ForkQuiet();
  ~ForkQuiet();
  ForkQuiet(const ForkQuiet&) = delete;
  ForkQuiet& operator=(const ForkQuiet&) = delete;
};

namespace detail {

// Takes the calling thread's share of the C++ runtime's thread-local data (its exception state),
// which the loader allocates lazily for a runtime loaded with the module and, failing that, ends
// the process. Memory for it is made sure of first, where a failure can be told: false, with
// nothing taken, when there is none. Taken at the thread's start, while its spawner waits, so
// that no thread of ours meets the loader's allocation after it was started (at its first
// exception, which may be the std::bad_alloc of memory running out).
bool take_runtime_thread_data() noexcept;

// Marks the calling thread as one of ours (on_thread_of_ours).
void mark_thread_ours() noexcept;

// Whether a thread creation refused with `code` (EAGAIN) was refused for want of memory for the
// thread's stack, rather than a limit on the number of threads.
bool refused_for_memory(std::error_code code) noexcept;

// A thread's start meets its spawner twice. The new thread says whether it took its runtime
// data (the spawner waits for that on a `StartLatch`, once for all the threads it starts
// together); then it waits at a `StartGate` on its own stack until the spawner lets it go on into
// its body (HeldThread). So the body runs no earlier than it would have if the spawner had not
// waited.
class StartGate {
 public:
  // `run`: whether the thread goes on into its body, or ends without running it.
  void open(bool run = true) noexcept {
    std::lock_guard l(mu_);
    open_ = true;
    run_ = run;
    cv_.notify_one();  // under the lock: the gate may be gone once it is released
  }
  bool pass() noexcept {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return open_; });
    return run_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool run_ = true;
};

// Thread i of a start tells its gate into `gates[i]` (nullptr when it could not take its data).
class StartLatch {
 public:
  explicit StartLatch(StartGate** gates) noexcept : gates_(gates) {}
  void tell(std::size_t i, StartGate* gate) noexcept {
    std::lock_guard l(mu_);
    gates_[i] = gate;
    ++told_;
    cv_.notify_one();  // under the lock: the spawner may free the latch once all have told
  }
  // Until `n` threads have told.
  void wait(std::size_t n) noexcept {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return told_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t told_ = 0;
  StartGate** gates_;
};

// What a thread of ours gives back as it ends, however it ends (its body returned, a forced
// unwind left it, or it never ran it), in this order: its body (what the body holds, dropped
// while the thread is whole), its scratch (common/thread_scratch.h), and its share of the TLS
// library's state, inside a section of its own, so that the thread's exit takes none of the
// library's locks outside one. Made as the thread begins; `body` outlives it.
template <class Body>
class ThreadEnd {
 public:
  explicit ThreadEnd(std::optional<Body>& body) noexcept : body_(body) {}
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;
  ~ThreadEnd() {
    body_.reset();
    drop_thread_scratch();
    const ForkQuiet quiet;
    give_back_tls_thread_state();
  }

 private:
  std::optional<Body>& body_;
};

// The code of a thread creation that failed with `e`: std::errc::not_enough_memory where memory
// was wanting, else its own.
std::error_code start_failure(const std::system_error& e) noexcept;
// What start_thread throws for a thread that could not be had with `code`.
std::system_error start_error(std::error_code code);
// The same, for a pool whose started threads already run: where its text cannot be had, one made
// at load that says memory was wanting (a copy allocates nothing), so that no throw leaves the
// pool's threads to be destroyed unjoined.
std::system_error settled_start_error(std::error_code code) noexcept;

// Creates `n` threads inside one fork-gate section, thread i to run `make(i)`, into `threads`, and
// waits once for all of them: every one runs its first steps meanwhile, so the start costs one
// wait to be scheduled, not one for each. Returns how many started: the first that could not be
// created or could not take its data ends the start there, its code in `error`, and the threads
// after it end without running their bodies (joined here). The gate of each started one is in
// `gates`; its body runs once that is opened.
template <class Make>
std::size_t create_together(std::size_t n, Make& make, std::thread* threads, StartGate** gates,
                            std::error_code& error) {
  using Body = std::decay_t<std::invoke_result_t<Make&, std::size_t>>;
  StartLatch latch(gates);
  std::size_t made = 0;
  {
    // The threads' own first steps (the allocator's, the loader's and the TLS library's) are
    // part of their start: a child never inherits them half-done. They wait for nothing, so a
    // fork waits no longer than the threads take to be scheduled.
    const ForkQuiet quiet;
    // Nothing leaves here before the wait below: the threads hold `latch`.
    try {
      for (; made < n; ++made) {
        auto body = std::optional<Body>(make(made));
        threads[made] = std::thread([&latch, i = made, body = std::move(body)]() mutable {
          // Its section opens once the thread has told: a fork pending before would hold it
          // off while waiting for the start's section, which waits for the thread.
          const ThreadEnd<Body> end(body);
          StartGate own;
          if (!take_runtime_thread_data()) {
            latch.tell(i, nullptr);
            return;
          }
          mark_thread_ours();
          if (!take_tls_thread_state()) {
            latch.tell(i, nullptr);
            return;
          }
          latch.tell(i, &own);  // `latch` is not touched again
          if (!own.pass()) return;
          (*body)();
        });
      }
    } catch (const std::system_error& e) {
      error = start_failure(e);
    } catch (const std::bad_alloc&) {  // the body's own copy
      error = std::make_error_code(std::errc::not_enough_memory);
    }
    latch.wait(made);
  }
  std::size_t started = 0;
  while (started < made && gates[started] != nullptr) ++started;
  if (started < made) error = std::make_error_code(std::errc::not_enough_memory);
  for (std::size_t i = started; i < made; ++i) {
    if (gates[i] != nullptr) std::exchange(gates[i], nullptr)->open(false);
    threads[i].join();
  }
  return started;
}

}  // namespace detail

// Whether the calling thread was started by start_thread or start_threads (below).
bool on_thread_of_ours() noexcept;

// A thread of ours started and held at its gate: its body runs once `go()` is called (or this is
// dropped). The thread may be taken out before.
class HeldThread {
 public:
  HeldThread(std::thread t, detail::StartGate* gate) noexcept : t_(std::move(t)), gate_(gate) {}
  HeldThread(HeldThread&& o) noexcept : t_(std::move(o.t_)), gate_(std::exchange(o.gate_, nullptr)) {}
  HeldThread& operator=(HeldThread&&) = delete;
  ~HeldThread() { go(); }

  std::thread take() noexcept { return std::move(t_); }
  void go() noexcept {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->open();
  }

 private:
  std::thread t_;
  detail::StartGate* gate_;
};

// Every thread of ours starts here (or at start_thread or start_threads below). It returns once
// the thread has taken what it needs of the runtime's thread-local data, so memory running out
// later never ends it for that. A thread that cannot be had throws std::system_error: its code is
// std::errc::not_enough_memory where memory was wanting (see thread_start_wanted_memory), as a
// stack or as that data.
template <class F>
HeldThread start_thread_held(F&& body) {
  auto make = [&](std::size_t) { return std::decay_t<F>(std::forward<F>(body)); };
  std::thread t;
  detail::StartGate* gate = nullptr;
  std::error_code error;
  detail::create_together(1, make, &t, &gate, error);
  if (error) throw detail::start_error(error);
  return HeldThread(std::move(t), gate);
}

// A thread whose body runs once its start is returning.
template <class F>
std::thread start_thread(F&& body) {
  HeldThread held = start_thread_held(std::forward<F>(body));
  std::thread t = held.take();
  held.go();
  return t;
}

// The threads of one pool, started together (start_threads).
struct StartedThreads {
  // One for each thread asked for, in order: joinable when that thread started.
  std::vector<std::thread> threads;
  // Why a thread was not started (as start_thread throws it): the threads before it started,
  // none after it did.
  std::optional<std::system_error> error;
};

// Starts `n` threads, thread i running `make(i)`, as start_thread starts one, but together: it
// returns once all of them have their runtime data, after one wait for them all, and their
// bodies run once it is returning.
template <class Make>
StartedThreads start_threads(std::size_t n, Make&& make) {
  StartedThreads out;
  std::vector<detail::StartGate*> gates;
  std::error_code error;
  std::size_t made = 0;
  try {
    out.threads.resize(n);
    gates.resize(n);
  } catch (const std::bad_alloc&) {
    out.threads.clear();
    n = 0;
    error = std::make_error_code(std::errc::not_enough_memory);
  }
  if (n > 0) made = detail::create_together(n, make, out.threads.data(), gates.data(), error);
  for (std::size_t i = 0; i < made; ++i) {
    if (gates[i] != nullptr) gates[i]->open();
  }
  if (error) out.error.emplace(detail::settled_start_error(error));
  return out;
}

// Whether a thread start failed for want of memory (what callers report as running out of it).
inline bool thread_start_wanted_memory(const std::system_error& e) noexcept {
  return e.code() == std::errc::not_enough_memory;
}

}  // namespace quotarch::common
