#pragma once

// What the slow resolver (support/slow_resolver.cpp) saw of the threads that looked up its names.

namespace quotarch::tests::support {

struct ResolverExits {
  int ended = 0;          // threads that looked up a slow name and have ended
  int ended_holding = 0;  // of those, the ones that still held resolver state at their end
};

ResolverExits slow_resolver_exits() noexcept;

}  // namespace quotarch::tests::support
