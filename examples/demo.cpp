// Shows the main job of quotarch end to end; grows with each part of the client.
#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("quotarch %.*s\n", static_cast<int>(quotarch::version().size()),
              quotarch::version().data());
  return 0;
}
