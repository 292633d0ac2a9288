#pragma once

// This library's thread-local data, kept small enough for the loader's static reserve. A module
// loaded by dlopen otherwise has its thread-local block allocated lazily, at each thread's first
// use, and the loader ends the process when that allocation fails (a process short of memory).
// So our thread_locals are marked QUOTARCH_INITIAL_EXEC (the block is then placed in the static
// reserve when the module is loaded, and every thread has it from its start; an access the
// compiler makes the general way finds it there too), and per-thread state larger than a word
// lives on the heap behind thread_scratch. None of them has a destructor: the C library would
// register it at the variable's first use in each thread, an allocation it ends the process for
// when it fails; what a thread holds is freed through thread_scratch instead.

#include <cstddef>
#include <new>

#define QUOTARCH_INITIAL_EXEC [[gnu::tls_model("initial-exec")]]

namespace quotarch::common {

namespace detail {
// A number of its own for each kind of scratch, from 0.
std::size_t next_scratch_kind() noexcept;
// The calling thread's scratch of kind `kind`, made by `make` on first use and freed by `drop`
// when the thread ends; nullptr when memory for it cannot be had.
void* thread_scratch_of(std::size_t kind, void* (*make)(), void (*drop)(void*)) noexcept;
}  // namespace detail

// Frees the calling thread's scratch now, as its end would. A thread of ours does so as its body
// ends (common/fork_gate.h), while the thread is whole: the key's destructor runs only once the
// C library has cleared the thread's other keys (an interpreter's own among them), and is left
// for a thread that ends otherwise. A later use makes the scratch afresh.
void drop_thread_scratch() noexcept;

// A T of the calling thread's own, on the heap: made on first use, freed when the thread ends;
// nullptr when memory for it cannot be had.
template <class T>
T* thread_scratch() noexcept {
  static const std::size_t kind = detail::next_scratch_kind();
  return static_cast<T*>(detail::thread_scratch_of(
      kind, []() -> void* { return new (std::nothrow) T(); },
      [](void* p) { delete static_cast<T*>(p); }));
}

}  // namespace quotarch::common
