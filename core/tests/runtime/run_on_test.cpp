// Work awaited on another strand: the awaiting side's cancellation reaches it on that strand.

#include "runtime/run_on.h"

#include <gtest/gtest.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::runtime {
namespace {

using WorkStrand = asio::strand<asio::io_context::executor_type>;

// Where the work's cancellation handler ran.
struct Seen {
  std::thread::id thread;
  bool on_strand = false;
  bool ran = false;
};

// A wait that ends only when cancelled, recording where its cancellation handler runs.
template <class Token>
auto until_cancelled(WorkStrand strand, std::shared_ptr<Seen> seen, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [strand, seen](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, strand);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        slot.assign([strand, seen, held, ex](asio::cancellation_type) {
          seen->thread = std::this_thread::get_id();
          seen->on_strand = strand.running_in_this_thread();
          seen->ran = true;
          asio::post(ex, [held] {
            Handler h = std::move(**held);
            held->reset();
            std::move(h)(asio::error::operation_aborted);
          });
        });
      },
      token);
}

class RunOn : public ::testing::Test {
 protected:
  void TearDown() override {
    guard_.reset();
    thread_.join();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      asio::make_work_guard(io_)};
  std::thread thread_{[this] { io_.run(); }};
  WorkStrand strand_{asio::make_strand(io_.get_executor())};
};

// Deadlines that pass while the work waits on its strand's own thread: the work's cancellation
// handler runs there, never on the runtime thread that ran the deadline; the caller gets the
// deadline. A value the work gives without being cancelled comes back as it is.
TEST_F(RunOn, ACancellationOfTheAwaitingSideIsEmittedOnTheWorksStrand) {
  for (const int ms : {0, 1, 5, 20}) {
    SCOPED_TRACE(ms);
    auto seen = std::make_shared<Seen>();
    auto work = [strand = strand_, seen]() -> asio::awaitable<int> {
      co_await until_cancelled(strand, seen, asio::use_awaitable);
      co_return 1;
    };
    auto r = block_on(
        run_with_optional_deadline(std::chrono::milliseconds(ms), run_on(strand_, std::move(work))));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "the deadline did not end the wait";
    ASSERT_TRUE(seen->ran);
    EXPECT_EQ(seen->thread, thread_.get_id());
    EXPECT_TRUE(seen->on_strand);
  }
  auto given = block_on(run_with_optional_deadline(
      std::chrono::milliseconds(10'000), run_on(strand_, [strand = strand_]() -> asio::awaitable<int> {
        EXPECT_TRUE(strand.running_in_this_thread());
        co_return 7;
      })));
  ASSERT_TRUE(given && *given);
  EXPECT_EQ(**given, 7);
}

}  // namespace
}  // namespace quotarch::runtime
