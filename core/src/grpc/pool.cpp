/*
 * Aborts the process, since picking a channel takes a remainder by their count.
 */
#include "grpc/pool.h"

#include <cstdio>
#include <cstdlib>

namespace quotarch::grpc::pool::detail {

void empty_pool() {
  std::fputs("ChannelPool must hold at least one Channel\n", stderr);
  std::abort();
}

}  // namespace quotarch::grpc::pool::detail
