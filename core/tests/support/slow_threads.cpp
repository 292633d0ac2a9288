// Thread creation as a loaded or limited machine gives it, for the child processes of the
// Python tests (LD_PRELOAD): every pthread_create takes QUOTARCH_THREAD_DELAY_MS milliseconds
// (as one does on a loaded machine), and a thread that calls `quotarch_refuse_threads_here(n)`
// has its next n creations refused with EAGAIN (as under a container's pids limit).
// `quotarch_threads_refused()` counts the refusals.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

Create system_create() {
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

long delay_ms() {
  static const long ms = [] {
    const char* v = std::getenv("QUOTARCH_THREAD_DELAY_MS");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  return ms;
}

thread_local int refuse_here = 0;
std::atomic<int> refused{0};

}  // namespace

extern "C" void quotarch_refuse_threads_here(int n) { refuse_here = n; }
extern "C" int quotarch_threads_refused() { return refused.load(); }

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const Create next = system_create();
  if (next == nullptr) return EAGAIN;
  if (refuse_here > 0) {
    --refuse_here;
    refused.fetch_add(1);
    errno = EAGAIN;  // as the C library leaves it when the system refuses the thread
    return EAGAIN;
  }
  if (const long ms = delay_ms(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return next(thread, attr, start, arg);
}
