#pragma once

// The records of one buffered answer, read in place by several decode threads at once. Each
// chunk of the answer has a `ChunkPlacement`, made in stream order before the chunk is queued
// for decoding; on its decode thread the placement reads the payload's shape, then waits for
// its turn (the placements of the chunks before it have claimed their rows), claims the rows it
// holds at the end of the records, passes the turn on, and reads its rows into that place while
// the next chunks read theirs. So the records come out in stream order, whatever order the
// threads finish in, and each row is written once, straight into the answer.
//
// What the in-place reading does not take is left to the table path, in stream order, by the
// reader of the replies (stream::collect_records):
//  - a payload whose rows could not be read after its place was claimed leaves a hole of its row
//    count, which the reader fills from the payload's table (`fill`);
//  - a payload refused before it claimed anything (its shape, no header list yet, a drifted
//    header list) stops the in-place reading for the rest of the answer: it and every later chunk
//    go through their tables and are appended (`append`) behind the places claimed before.
// A placement dropped without its turn (its chunk never decoded: the request stopped, or the
// chunk failed before its decode) passes its turn on and stops the in-place reading too.
//
// The records grow only while no rows are being written (a growth waits for the writers, which
// never wait for anything), so a write always lands in the block it started in.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/thread_scratch.h"
#include "hadrim/decode/cell.h"
#include "hadrim/decode/cell/wire.h"
#include "hadrim/decode/transport.h"
#include "hadrim/tick_buffer.h"

namespace quotarch::hadrim::stream::detail {

// How a chunk's rows reached the records.
struct Placement {
  enum class Kind : std::uint8_t {
    Table,   // not placed: its table gives its rows, appended in stream order
    Placed,  // read in place at [offset, offset + rows)
    Hole,    // [offset, offset + rows) is claimed, and its table must fill it
  };
  Kind kind = Kind::Table;
  std::size_t offset = 0;
  std::size_t rows = 0;
};

// `Read(payload, headers, rows, cells, out)` reads the rows of a payload in place onto `out`
// (a TickBuffer), or returns false with `out` as it was.
template <class Tick, class Read>
class OrderedRecords : public std::enable_shared_from_this<OrderedRecords<Tick, Read>> {
 public:
  class ChunkPlacement;

  // The placement of the next chunk in stream order (called by the reader only). Its
  // `placement()` is read once the chunk's decode has answered.
  // Throws std::bad_alloc without memory for it, with no turn made.
  std::shared_ptr<ChunkPlacement> next_placement() {
    {
      // Room for this placement's turn among the abandoned, so that dropping it needs no memory.
      std::lock_guard lock(mu_);
      const std::size_t open = placements_made_ + 1 - turn_;  // made and not yet past: this one too
      if (abandoned_.capacity() < open) abandoned_.reserve(2 * open);
    }
    auto placement = std::make_shared<ChunkPlacement>(this->shared_from_this(), placements_made_);
    ++placements_made_;
    return placement;
  }

  // The rows of a hole, from its table (as many records as it has rows).
  bool fill(const Placement& hole, std::span<const Tick> rows) {
    if (rows.size() != hole.rows) return false;
    Tick* base = start_writing();
    std::memcpy(static_cast<void*>(base + hole.offset), rows.data(), rows.size_bytes());
    done_writing();
    return true;
  }

  // Rows from a table, behind everything claimed so far (only once nothing is placed any more).
  void append(std::span<const Tick> rows) {
    std::lock_guard lock(mu_);
    records_.append(rows);
  }

  // No more chunks are read in place: later placements leave their rows to the table path.
  void stop_in_place() {
    std::lock_guard lock(mu_);
    in_place_ = false;
  }

  // The records, once every chunk's decode has answered.
  TickBuffer<Tick> take() {
    std::lock_guard lock(mu_);
    return std::move(records_);
  }

  class ChunkPlacement final : public decode::transport::PayloadConverter {
   public:
    ChunkPlacement(std::shared_ptr<OrderedRecords> owner, std::uint64_t turn)
        : owner_(std::move(owner)), turn_(turn) {}
    ~ChunkPlacement() override {
      if (!had_turn_) owner_->abandon(turn_);  // allocates nothing (next_placement made room)
    }

    bool convert(std::span<const std::uint8_t> payload, std::vector<std::string>& headers) override {
      return owner_->convert(*this, payload, headers);
    }

    Placement placement() const noexcept { return placement_; }

   private:
    friend class OrderedRecords;
    std::shared_ptr<OrderedRecords> owner_;
    std::uint64_t turn_;
    bool had_turn_ = false;
    Placement placement_;
  };

 private:
  struct Scratch {
    decode::cell::wire::TableShape shape;
    std::vector<decode::cell::WireCell> cells;
  };

  bool convert(ChunkPlacement& self, std::span<const std::uint8_t> payload,
               std::vector<std::string>& headers) {
    // Per decode thread: the shape of the payload in hand and the cells of its rows. Without
    // memory for them the payload goes the table path, which reports it.
    Scratch* const scratch = common::thread_scratch<Scratch>();
    const bool shaped =
        scratch != nullptr && decode::cell::wire::scan_table(payload, scratch->shape);

    std::unique_lock lock(mu_);
    turns_.wait(lock, [&] { return turn_ == self.turn_; });
    self.had_turn_ = true;
    // The turn is passed on however this ends (a std::bad_alloc below included), under the lock.
    struct Turn {
      OrderedRecords& owner;
      bool passed = false;
      void pass() noexcept {
        if (std::exchange(passed, true)) return;
        ++owner.turn_;
        owner.skip_abandoned();
        owner.turns_.notify_all();
      }
      ~Turn() {
        if (!passed) owner.in_place_ = false;
        pass();
      }
    } turn{*this};
    const auto pass_turn = [&] { turn.pass(); };
    if (!in_place_ || !shaped) {
      in_place_ = false;
      pass_turn();
      return false;
    }
    decode::cell::wire::TableShape& shape = scratch->shape;
    std::vector<decode::cell::WireCell>& cells = scratch->cells;
    std::span<const std::string_view> own(shape.headers);
    std::span<const std::string_view> under = own;
    if (own.empty()) {
      if (shape.rows != 0 && schema_views_.empty()) {  // they wait as a table for a schema
        in_place_ = false;
        pass_turn();
        return false;
      }
      under = schema_views_;
    } else if (schema_views_.empty()) {
      try {
        schema_.assign(own.begin(), own.end());
        schema_views_.assign(schema_.begin(), schema_.end());
      } catch (const std::bad_alloc&) {
        schema_.clear();
        schema_views_.clear();
        in_place_ = false;  // the table path reports the memory it could not have
        pass_turn();
        return false;
      }
    } else if (!std::ranges::equal(own, schema_views_)) {  // drift: the table path reports it
      in_place_ = false;
      pass_turn();
      return false;
    }
    // Claim the rows, growing the block first if it must (with no write in progress).
    const std::size_t offset = records_.size();
    try {
      if (offset + shape.rows > records_.capacity()) {
        writing_done_.wait(lock, [&] { return writers_ == 0; });
        records_.reserve(std::max(offset + shape.rows, 2 * records_.capacity()));
      }
      records_.extend_unwritten(shape.rows);  // the read below or the hole's fill writes them
    } catch (const std::bad_alloc&) {
      in_place_ = false;  // the table path reports the memory it could not have
      pass_turn();
      return false;
    }
    ++writers_;
    Tick* const slot = records_.data() + offset;
    pass_turn();
    lock.unlock();

    bool read = false;
    if (shape.rows == 0) {
      read = true;
    } else {
      auto window = TickBuffer<Tick>::window(slot, shape.rows);
      try {
        read = Read{}(payload, under, shape.rows, cells, window) && window.size() == shape.rows;
      } catch (const std::bad_alloc&) {
        read = false;
      }
    }
    if (read) {
      try {
        headers.assign(own.begin(), own.end());
      } catch (const std::bad_alloc&) {
        read = false;  // a hole: the table path fills it, or reports the memory it could not have
      }
    }
    self.placement_ = Placement{read ? Placement::Kind::Placed : Placement::Kind::Hole, offset,
                                shape.rows};
    done_writing();
    return read;
  }

  Tick* start_writing() {
    std::lock_guard lock(mu_);
    ++writers_;
    return records_.data();
  }

  void done_writing() {
    std::lock_guard lock(mu_);
    if (--writers_ == 0) writing_done_.notify_all();
  }

  void abandon(std::uint64_t turn) noexcept {
    std::lock_guard lock(mu_);
    in_place_ = false;
    abandoned_.push_back(turn);  // within the room next_placement made
    std::push_heap(abandoned_.begin(), abandoned_.end(), std::greater<>());
    skip_abandoned();
    turns_.notify_all();
  }

  // Under the lock.
  void skip_abandoned() noexcept {
    while (!abandoned_.empty() && abandoned_.front() == turn_) {
      std::pop_heap(abandoned_.begin(), abandoned_.end(), std::greater<>());
      abandoned_.pop_back();
      ++turn_;
    }
  }

  std::mutex mu_;
  std::condition_variable turns_;
  std::condition_variable writing_done_;
  std::uint64_t turn_ = 0;            // the placement whose turn it is
  // Placements dropped before their turn came, a heap of the least first; its capacity covers
  // every placement made and not yet past.
  std::vector<std::uint64_t> abandoned_;
  bool in_place_ = true;
  std::size_t writers_ = 0;  // rows being written into records_
  std::vector<std::string> schema_;
  std::vector<std::string_view> schema_views_;
  TickBuffer<Tick> records_;  // size(): every row claimed or appended
  std::uint64_t placements_made_ = 0;  // only on the reader's side
};

}  // namespace quotarch::hadrim::stream::detail
