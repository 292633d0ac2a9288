#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace quotarch::runtime {
namespace {

thread_local int runtime_thread_depth = 0;

void default_reporter(std::string_view where, std::string_view what) noexcept {
  std::fprintf(stderr, "quotarch: uncaught exception in %.*s: %.*s\n",
               static_cast<int>(where.size()), where.data(), static_cast<int>(what.size()),
               what.data());
}

std::atomic<PanicReporter> panic_reporter{&default_reporter};

std::size_t core_count() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

bool in_runtime_thread() noexcept {
  return runtime_thread_depth > 0;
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

std::string current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-standard exception";
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers),
      blocking_threads_(blocking_threads),
      io_(static_cast<int>(workers)),
      work_(io_.get_executor()),
      pool_(blocking_threads) {
  for (std::size_t i = 0; i < workers_; ++i) {
    std::thread([this, i] {
      RuntimeThreadScope scope;
      const std::string name = "quotarch-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler threw: report and keep serving the other tasks.
          report_panic("runtime worker", current_exception_text());
        }
      }
    }).detach();
  }
}

Runtime& Runtime::shared() {
  static Runtime* const instance = [] {
    try {
      const std::size_t cores = core_count();
      return new Runtime(cores, std::max<std::size_t>(8, 2 * cores));
    } catch (...) {
      std::fprintf(stderr, "quotarch: cannot start the shared runtime: %s\n",
                   current_exception_text().c_str());
      std::abort();
    }
  }();
  return *instance;
}

}  // namespace quotarch::runtime
