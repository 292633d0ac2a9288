#pragma once

namespace quotarch::tests::support {

// The sanitizers' allocators end the process on a request larger than they serve (1 TiB under
// ThreadSanitizer) instead of throwing std::bad_alloc, whatever allocator_may_return_null says
// of operator new. A case that asks for more memory than exists, to see the refusal, therefore
// cannot run under them; it runs in every other build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAllocatorEndsOnImpossibleSize = true;
#else
inline constexpr bool kAllocatorEndsOnImpossibleSize = false;
#endif

// ThreadSanitizer ends a child that starts a thread after a fork of a multi-threaded process, so
// a test of a forked child's own runtime cannot run under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kNoThreadsAfterFork = true;
#else
inline constexpr bool kNoThreadsAfterFork = false;
#endif

// AddressSanitizer maps each thread a second stack of its own (for stack-use-after-return) once
// the thread runs, and ends the process when that mapping is refused. Under an address-space limit
// that leaves room for a thread's stack but not for the second one, a start that runs short of
// memory part-way ends the process instead of failing; it runs in every other build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kStartedThreadEndsWithoutMemory = true;
#else
inline constexpr bool kStartedThreadEndsWithoutMemory = false;
#endif

// AddressSanitizer's allocator is not locked around fork(): a child forked while another thread
// of the parent is inside the allocator inherits its lock held and waits on it for ever (seen: a
// child's every thread parked in the allocator's refill). A test that forks while the parent's
// threads allocate cannot run under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkWhileAllocatingHangs = true;
#else
inline constexpr bool kForkWhileAllocatingHangs = false;
#endif

}  // namespace quotarch::tests::support
