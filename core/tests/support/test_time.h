#pragma once

// Bounds on the machine's speed. Every bound a test puts on how soon the code under test or a
// stand-in does something (a wait for an outcome, a time limit) is multiplied by one setting,
// QUOTARCH_TEST_TIME_FACTOR (1 when unset or below 1): the Makefile raises it under
// ThreadSanitizer, and a slow or loaded machine raises it further (`make test TIME_FACTOR=3`).
// The Python suite reads the same setting (python/tests/waiting.py).

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quotarch::tests::support {

inline double time_factor() {
  static const double factor = [] {
    const char* text = std::getenv("QUOTARCH_TEST_TIME_FACTOR");
    const double f = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return f > 1.0 ? f : 1.0;
  }();
  return factor;
}

// `bound` as this run allows it.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(bound.count()) * time_factor()));
}

// Polls `done` every `step` until it holds or the (scaled) bound passes; what `done` then says.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + scaled(bound);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace quotarch::tests::support
