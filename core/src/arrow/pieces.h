#pragma once

// Splitting one large, pure-memory job (records into columns) into numbered pieces that the
// calling thread and the shared runtime's workers take in turn. The caller always takes pieces
// itself, so the job finishes even when every worker is busy elsewhere, and waits only for the
// pieces a worker has already begun.

#include <cstddef>
#include <functional>
#include <utility>

namespace quotarch::arrow {

// Runs `work(i)` once for every i in [0, count), each on one thread, and returns when all have
// run. An exception thrown by a piece is rethrown here once every piece has ended: the one of
// the lowest-numbered failing piece, so the error does not depend on the threads' timing. On a
// runtime thread, or when the runtime cannot be had, every piece runs on the caller.
void run_pieces(std::size_t count, const std::function<void(std::size_t)>& work);

// How many pieces a job of `items` items of `item_bytes` bytes each is cut into: one below a
// couple of MiB (not worth a hand-over), else about a MiB of input each.
std::size_t piece_count(std::size_t items, std::size_t item_bytes) noexcept;

// The items [first, last) of piece `piece` when `items` items are cut into `pieces` pieces:
// the pieces follow one another from 0 to `items`, differ in size by one item at most, and none
// is empty while `pieces <= items` (as piece_count gives).
std::pair<std::size_t, std::size_t> piece_range(std::size_t piece, std::size_t pieces,
                                                std::size_t items) noexcept;

}  // namespace quotarch::arrow
