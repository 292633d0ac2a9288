/* A preload shim that refuses one allocation: the k-th one made, after it is armed, by a thread
 * other than the process's main thread. Loaded with LD_PRELOAD; the process arms it itself
 * (ctypes) once its client is warm, so that the refusal lands inside the call it measures:
 *
 *   refusal_arm(k)     count from now; refuse the k-th allocation off the main thread (k >= 1),
 *                      or only count (k == 0)
 *   refusal_disarm()   stop counting and refusing
 *   refusal_counted()  allocations off the main thread since the arm
 *   refusal_fired()    1 once the refusal was made
 *
 * With REFUSAL_TRACE set in the environment the refusal writes its stack to stderr.
 *
 * malloc, calloc, realloc and the aligned forms are replaced; operator new, OpenSSL's, curl's and
 * nghttp2's allocators all end in them. A refused realloc leaves its block as it was, as a real
 * one does. */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <stdlib.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static volatile int armed;
static long target;
static long counted;
static int fired;
static int main_tid;
static int trace;

/* 1 on the main thread; looked up once per thread. */
static __thread int on_main = -1;

static int refuse_now(void) {
  if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE)) return 0;
  if (on_main < 0) on_main = (int)syscall(SYS_gettid) == main_tid;
  if (on_main) return 0;
  long n = __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
  if (n != __atomic_load_n(&target, __ATOMIC_RELAXED)) return 0;
  __atomic_store_n(&fired, 1, __ATOMIC_RELEASE);
  if (trace) {
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  }
  errno = ENOMEM;
  return 1;
}

__attribute__((visibility("default"))) void refusal_arm(long k) {
  main_tid = getpid();
  trace = getenv("REFUSAL_TRACE") != NULL;
  if (trace) {
    void* frame;
    (void)backtrace(&frame, 1); /* loads the unwinder now, not at the refusal */
  }
  __atomic_store_n(&counted, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&fired, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&target, k, __ATOMIC_RELAXED);
  __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
}

__attribute__((visibility("default"))) void refusal_disarm(void) {
  __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
}

__attribute__((visibility("default"))) long refusal_counted(void) {
  return __atomic_load_n(&counted, __ATOMIC_RELAXED);
}

__attribute__((visibility("default"))) int refusal_fired(void) {
  return __atomic_load_n(&fired, __ATOMIC_ACQUIRE);
}

void* malloc(size_t n) { return refuse_now() ? NULL : __libc_malloc(n); }

void* calloc(size_t n, size_t size) { return refuse_now() ? NULL : __libc_calloc(n, size); }

void* realloc(void* p, size_t n) {
  /* A realloc to size 0 frees: nothing to refuse. */
  if (p != NULL && n == 0) return __libc_realloc(p, n);
  return refuse_now() ? NULL : __libc_realloc(p, n);
}

void* memalign(size_t align, size_t n) { return refuse_now() ? NULL : __libc_memalign(align, n); }

void* aligned_alloc(size_t align, size_t n) {
  return refuse_now() ? NULL : __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  if (refuse_now()) return ENOMEM;
  void* p = __libc_memalign(align, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
