// The stage-2 pool on its own: sizing, the size cap, back-pressure on a full queue, poisoning
// through the test seam, and a drop that answers every queued job.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "grpc/decoder_support.h"
#include "grpc/stage_pipeline.h"
#include "observability/testing.h"

namespace quotarch::grpc::stage_pipeline {
namespace {

using namespace std::chrono_literals;
using testing_support::HookState;
using testing_support::table_bytes;

// Shared by the test thread, which sets hold and reads calls, and the pool's workers, which run it
// through the hook.
HookState g_hook;

// Installs the hook before each test and removes it afterwards, so that neither a hold nor a call
// count carries over into the next test. The exact counts checked below depend on that reset.
class Stage2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hook.reset();
    testing::set_stage2_hook([](std::span<const std::uint8_t> b) { g_hook.run(b); });
  }
  void TearDown() override {
    g_hook.hold = false;
    testing::set_stage2_hook(nullptr);
  }
};

// A job together with the receiving end of its reply. Destroying the receiver is how a test
// abandons the job.
struct Pending {
  Stage2Job job;
  ReplyReceiver rx;
};

// Both ids start at 0; a test that looks for them in the log sets them on the job before sending
// it.
Pending make_job(std::vector<std::uint8_t> payload, std::size_t cap = 1u << 20) {
  auto [tx, rx] = runtime::oneshot::channel<DecodeReply>();
  return {Stage2Job{std::move(payload), 0, 0, std::move(tx), cap}, std::move(rx)};
}

// Sends a job and keeps its receiver.
ReplyReceiver send(const Stage2PoolSender& s, std::vector<std::uint8_t> payload,
                   std::size_t cap = 1u << 20) {
  // Expects the pool to accept the job, and blocks while the queue is full. Tests that expect a
  // refusal call s.send() directly.
  auto p = make_job(std::move(payload), cap);
  EXPECT_TRUE(s.send(std::move(p.job)));
  return std::move(p.rx);
}

// The outer Expected tells whether a reply arrived at all, the inner one whether decoding worked.
// Call this only after checking r && !*r.
const Error& error_of(vexa::Expected<DecodeReply, runtime::oneshot::RecvError>& r) {
  return r.value().error();
}

// A lost reply and a successful decode both count as not poisoned; only the exact poison text
// does.
bool is_poisoned_reply(vexa::Expected<DecodeReply, runtime::oneshot::RecvError> r) {
  if (!r || *r) return false;
  return error_of(r).to_string() ==
         "transport error (decoder_poisoned): decoder pool poisoned by worker panic";
}

TEST_F(Stage2Test, ZeroSizesGiveOneWorkerAndOneSlotThatStillPassJobs) {
  auto pool = Stage2Pool::create(0, 0);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->thread_count(), 1u);
  auto s = pool->sender();
  // Each reply is awaited before the next job goes in, so a single slot is enough.
  for (int i = 0; i < 3; ++i) {
    auto r = send(s, table_bytes({"a"})).blocking_recv();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->headers, std::vector<std::string>{"a"});
  }
}

TEST_F(Stage2Test, SizeCapAndBadTablesAreAnsweredAndThePoolStaysHealthy) {
  auto pool = Stage2Pool::create(2, 8);
  auto s = pool->sender();
  const auto exact = table_bytes({"abcdef"});  // 8 bytes
  // The cap is inclusive: 8 bytes pass under a cap of 8 and are refused under 7.
  auto at_cap = send(s, exact, exact.size()).blocking_recv();
  ASSERT_TRUE(at_cap && *at_cap);

  auto over = send(s, exact, exact.size() - 1).blocking_recv();
  ASSERT_TRUE(over && !*over);
  EXPECT_EQ(error_of(over).get_if<Error::Decompress>()->message,
            "decompressed payload size 8 exceeds max_message_size 7");

  // Field 1 announces nine bytes and one follows, so the table itself cannot be parsed.
  auto bad = send(s, {0x0A, 0x09, 'x'}).blocking_recv();
  ASSERT_TRUE(bad && !*bad);
  const auto* d = error_of(bad).get_if<Error::Decode>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(std::holds_alternative<error::DecodeErrorKind::Protobuf>(d->kind.value));

  // A bad job fails alone: its error goes to its own receiver and the pool goes on working.
  EXPECT_FALSE(s.is_poisoned());
  EXPECT_TRUE(send(s, table_bytes({"b"})).blocking_recv().value());
}

TEST_F(Stage2Test, FullQueueParksTheSenderAndLogsTheParkedTimeOnce) {
  observability::testing::LogCapture logs;
  auto pool = Stage2Pool::create(1, 1);
  auto s = pool->sender();
  g_hook.hold = true;
  auto first = send(s, table_bytes({"1"}));  // taken by the worker, held at the hook
  // Waits until the worker has taken the first job out of the queue; only then does the second one
  // fill the slot and the third find no room.
  g_hook.wait_held(1);
  auto second = send(s, table_bytes({"2"}));  // fills the one slot

  std::optional<ReplyReceiver> third;
  // Needs its own thread, since this send blocks until the hold is lifted below.
  std::thread sender([&] { third = send(s, table_bytes({"3"})); });
  std::this_thread::sleep_for(120ms);  // more than two 50 ms slices
  EXPECT_FALSE(third.has_value());
  g_hook.hold = false;
  sender.join();
  for (auto* rx : {&first, &second, &*third}) EXPECT_TRUE(rx->blocking_recv().value());

  const auto parked = logs.sink().events_of("quotarch::grpc::stage_pipeline");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].level, observability::log::Level::Debug);
  EXPECT_EQ(parked[0].message, "stage-1 parked on full stage-2 queue (backpressure)");
  ASSERT_NE(parked[0].field("park_nanos"), nullptr);
  // Two full slices make 100 ms. They are expected as one event with the summed time, not as one
  // event per slice.
  EXPECT_GE(std::stoull(parked[0].field("park_nanos")->value), 100'000'000ull);
}

TEST_F(Stage2Test, WorkerPanicPoisonsQueuedJobsAndRefusesAParkedSender) {
  observability::testing::LogCapture logs(observability::log::Level::Error);
  auto pool = Stage2Pool::create(1, 2);
  auto s = pool->sender();
  g_hook.hold = true;
  auto p = make_job(testing_support::boom_bytes());
  p.job.channel_id = 3;
  p.job.request_id = 9;
  ASSERT_TRUE(s.send(std::move(p.job)));
  g_hook.wait_held(1);
  // These two fill both slots while the worker is held, so the next sender has to park.
  auto queued1 = send(s, table_bytes({"q1"}));
  auto queued2 = send(s, table_bytes({"q2"}));

  // A sender parked on the full queue gives up once the pool is poisoned.
  std::optional<bool> refused;
  std::thread parked([&] { refused = !s.send(make_job(table_bytes({"late"})).job); });
  std::this_thread::sleep_for(60ms);
  g_hook.hold = false;  // the held job now fails: the pool is poisoned
  parked.join();

  EXPECT_TRUE(is_poisoned_reply(p.rx.blocking_recv()));
  EXPECT_TRUE(is_poisoned_reply(queued1.blocking_recv()));
  EXPECT_TRUE(is_poisoned_reply(queued2.blocking_recv()));
  // The one call is the failing job's own. The queued jobs get their poison reply without reaching
  // the hook.
  EXPECT_EQ(g_hook.calls.load(), 1);  // nothing decoded after the failure
  EXPECT_TRUE(s.is_poisoned());
  EXPECT_EQ(refused, std::optional<bool>(true));
  EXPECT_FALSE(s.send(make_job(table_bytes({"after"})).job));

  testing_support::expect_one_failure_event(logs.sink(), "quotarch::grpc::stage_pipeline",
                                            "hadrim stage-2 worker panicked; pool poisoned", "3",
                                            "9");
}

TEST_F(Stage2Test, DropAnswersEveryQueuedJobBeforeItReturnsAndSkipsAbandonedOnes) {
  auto created = Stage2Pool::create(2, 64);
  std::optional<Stage2Pool> pool(std::move(*created));
  std::vector<ReplyReceiver> kept;
  g_hook.hold = true;
  {
    // The sender's scope ends before the pool is dropped, so no sender is left by then. With 64
    // slots, none of the 40 sends has to wait.
    auto s = pool->sender();
    for (int i = 0; i < 40; ++i) {
      auto rx = send(s, table_bytes({"row"}));
      if (i % 4 != 3) kept.push_back(std::move(rx));  // the others are abandoned at once
    }
  }
  g_hook.wait_held(2);  // both workers hold a job; 38 are queued
  // The drop below joins workers that are still held, so the hold must be lifted from another
  // thread, after a pause that lets the drop begin first.
  std::thread release([] {
    std::this_thread::sleep_for(20ms);
    g_hook.hold = false;
  });
  pool.reset();  // drains and joins
  for (auto& rx : kept) {
    // Asks without blocking: every kept reply must already be there when reset() returns.
    ASSERT_TRUE(rx.is_ready());
    EXPECT_TRUE(rx.try_recv().value());
  }
  // Every fourth receiver was dropped, 10 of 40, so the hook runs 30 times: abandoned jobs are
  // skipped before decoding.
  EXPECT_EQ(g_hook.calls.load(), static_cast<int>(kept.size()));
  release.join();
}

}  // namespace
}  // namespace quotarch::grpc::stage_pipeline
