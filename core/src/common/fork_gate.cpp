#include "common/fork_gate.h"

#include "common/pages.h"
#include "common/thread_scratch.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace quotarch::common {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;  // a section closed, or a fork is over
int g_open = 0;                // outermost sections open
int g_forks_waiting = 0;       // a fork waiting for the open sections: none opens meanwhile
// This thread's sections, the outermost counted in g_open.
QUOTARCH_INITIAL_EXEC thread_local int t_depth = 0;
QUOTARCH_INITIAL_EXEC thread_local bool t_ours = false;  // started by start_thread(s)

void before_fork() {
  std::unique_lock l(g_mu);
  ++g_forks_waiting;
  // A fork from inside a section of the forking thread's own waits only for the others.
  g_cv.wait(l, [] { return g_open == (t_depth > 0 ? 1 : 0); });
  --g_forks_waiting;
  l.release();  // held across the fork: no section opens during it
  pages::before_fork();  // after the sections: one may be freeing a block
}
void after_fork_in_parent() {
  pages::after_fork(false);
  g_mu.unlock();
  g_cv.notify_all();  // the sections held off go on
}
void after_fork_in_child() {
  // The only thread here: the gate starts afresh, with this thread's own section if any.
  new (&g_mu) std::mutex;
  new (&g_cv) std::condition_variable;
  g_open = t_depth > 0 ? 1 : 0;
  g_forks_waiting = 0;
  pages::after_fork(true);
}

[[maybe_unused]] const bool g_registered =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

namespace detail {

bool take_runtime_thread_data() noexcept {
  // A block larger than the allocator keeps per thread and smaller than it maps alone, freed at
  // once: the loader's few bytes then come from what it gave back. Another thread may take
  // those bytes in between; that window is as wide as the two calls.
  constexpr std::size_t kRoom = 16 << 10;
  void* room = std::malloc(kRoom);
  if (room == nullptr) return false;
  asm volatile("" : : "r"(room) : "memory");  // the pair is kept
  std::free(room);
  // Reads the thread's exception state, so has it made; the call is declared pure, so its result
  // is kept or the call would be dropped.
  const int uncaught = std::uncaught_exceptions();
  asm volatile("" : : "r"(uncaught));
  return true;
}

void mark_thread_ours() noexcept {
  t_ours = true;
}

// Read where a thread creation has just failed (start_failure, at once in the handler of its
// throw): the C library reports both a thread it could not have memory for and a limit on
// threads as EAGAIN, and leaves errno as the step that failed set it. ENOMEM is a stack or guard
// it could not map, or a block of the thread's TLS it could not allocate, however small; the
// limit leaves EAGAIN. Where errno says neither (a library in between that set it), a mapping of
// what a thread needs tells: its stack and guard, and room for the TLS blocks, whose allocation
// may have to map a fresh megabyte for the allocator.
bool refused_for_memory(std::error_code code) noexcept {
  const int cause = errno;
  if (code != std::errc::resource_unavailable_try_again) return false;
  if (cause == ENOMEM) return true;
  if (cause == EAGAIN) return false;
  std::size_t stack = 8 << 20;
  std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &stack);
    (void)::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  constexpr std::size_t kTlsRoom = std::size_t{1} << 20;
  const std::size_t need = stack + guard + kTlsRoom;
  void* p = ::mmap(nullptr, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return true;
  ::munmap(p, need);
  return false;
}

std::error_code start_failure(const std::system_error& e) noexcept {
  if (!refused_for_memory(e.code())) return e.code();
  return std::make_error_code(std::errc::not_enough_memory);
}

std::system_error start_error(std::error_code code) {
  if (code == std::errc::not_enough_memory) return std::system_error(code, "thread start");
  return std::system_error(code);
}

namespace {
const std::system_error g_start_wanted_memory =
    start_error(std::make_error_code(std::errc::not_enough_memory));
}  // namespace

std::system_error settled_start_error(std::error_code code) noexcept {
  try {
    return start_error(code);
  } catch (const std::bad_alloc&) {
    return g_start_wanted_memory;
  }
}

}  // namespace detail

bool on_thread_of_ours() noexcept {
  return t_ours;
}

ForkQuiet::ForkQuiet() {
  if (t_depth++ > 0) return;  // inside a section of this thread's: counted already, never waits
  std::unique_lock l(g_mu);
  g_cv.wait(l, [] { return g_forks_waiting == 0; });
  ++g_open;
}

ForkQuiet::~ForkQuiet() {
  if (--t_depth > 0) return;
  std::lock_guard l(g_mu);
  --g_open;
  if (g_forks_waiting > 0) g_cv.notify_all();
}

}  // namespace quotarch::common
