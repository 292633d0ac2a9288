// The core client's streaming slot against the stand-in, and the runtime's fault paths that
// need a live connection: a stalled frame, five unknown codes, a stop during a slow login, and
// a Block queue nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <new>

#include "client/quotarch_client.h"
#include "live_fixture.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "support/sanitizer.h"
#include "support/test_time.h"

namespace quotarch::strevo {
namespace {

using namespace live;

using client::QuotarchClient;
using protocol::Contract;
using protocol::FullStreamKind;
using protocol::Subscription;
using vexa::types::enums::RemoveReason;
using vexa::types::enums::SecType;
namespace metrics = observability::metrics;

// Counts one counter by name, process-wide while installed.
class CounterProbe : public metrics::Recorder {
 public:
  explicit CounterProbe(std::string name) : name_(std::move(name)) {}
  void increment_counter(std::string_view name, std::span<const metrics::Label>, std::uint64_t v) override {
    if (name == name_) count_ += v;
  }
  void record_histogram(std::string_view, std::span<const metrics::Label>, double) override {}
  std::uint64_t count() const { return count_.load(); }

 private:
  std::string name_;
  std::atomic<std::uint64_t> count_{0};
};

struct ScopedProbe {
  std::shared_ptr<CounterProbe> probe;
  explicit ScopedProbe(std::string name) : probe(std::make_shared<CounterProbe>(std::move(name))) {
    metrics::set_recorder(probe);
  }
  ~ScopedProbe() { metrics::set_recorder(nullptr); }
};

// Success or the error of a start, whatever it returns on success.
template <class T>
Result<void> outcome(Result<T> r) {
  if (!r) return vexa::unexpected(std::move(r.error()));
  return {};
}

using tests::support::eventually;

class StrevoSlot : public StrevoLive {
 protected:
  std::unique_ptr<QuotarchClient> make_client(std::optional<QuotarchClient::TierNumbers> tiers = std::nullopt) {
    config::DirectConfig cfg;
    cfg.strevo.hosts = settings.hosts;
    cfg.strevo.ring_size = settings.ring_size;
    // Room for a slow stand-in's login on a loaded machine.
    cfg.strevo.timeout_ms = std::max<std::uint64_t>(settings.read_timeout_ms, 2000);
    cfg.reconnect_wait_ms = settings.reconnect_wait_ms;
    cfg.reconnect_policy = settings.reconnect_policy;
    return std::make_unique<QuotarchClient>(nullptr, credentials, std::move(cfg), tiers);
  }

  // The codes the stand-in read on connection `conn`, pings left out.
  std::vector<int> codes_on(int conn) {
    std::vector<int> out;
    if (auto frames = peer->command("frames")) {
      for (const auto& f : *frames) {
        if (f["connection"].get<int>() == conn && f["code"].get<int>() != 10) out.push_back(f["code"].get<int>());
      }
    }
    return out;
  }
};

TEST_F(StrevoSlot, StartStopAndTheNotStartedTexts) {
  Sink sink;
  auto c = make_client();
  const std::string not_started = "STREVO error (Disconnected): streaming not started -- call start_streaming() first";
  EXPECT_EQ(c->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote()).error().to_string(), not_started);
  EXPECT_EQ(c->active_subscriptions().error().to_string(), not_started);
  EXPECT_EQ(c->active_full_subscriptions().error().to_string(), not_started);
  c->stop_streaming();
  EXPECT_FALSE(c->is_streaming());
  EXPECT_TRUE(c->await_drain(0ns)) << "nothing retired";

  auto started = c->start_streaming(sink.callback());
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(c->is_streaming());
  // A second start of either mode is refused before connecting.
  const auto connections = *peer->command("connections");
  EXPECT_EQ(c->start_streaming(sink.callback()).error().to_string(),
            "STREVO error (ConnectionRefused): streaming already started");
  EXPECT_EQ(c->start_streaming_iter().error().to_string(), "STREVO error (ConnectionRefused): streaming already started");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(c->start_streaming_iter_with_wake_policy(fds[1], 64, BackpressurePolicy::Block));
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "a refused start closes the descriptor itself";
  close(fds[0]);
  EXPECT_EQ(*peer->command("connections"), connections);

  // subscribe_many stops at the failing third element: the first two were sent, the rest not.
  const Contract spy{"SPY", SecType::Stock, {}, {}, {}};
  auto many = c->subscribe_many({spy.quote(), spy.trade(), Contract{std::string(17, 'X'), SecType::Stock, {}, {}, {}}.quote(),
                                 spy.open_interest()});
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().to_string().find("contract symbol too long"), std::string::npos);
  ASSERT_TRUE(c->active_subscriptions());
  EXPECT_EQ(c->active_subscriptions()->size(), 2u);
  ASSERT_TRUE(eventually([&] { return codes_on(1).size() >= 3; }));
  EXPECT_EQ(codes_on(1), (std::vector<int>{0, 21, 22}));

  // A stop inside the callback: the old client's joins go to a helper thread, drained rises.
  c->stop_streaming();
  EXPECT_FALSE(c->is_streaming());
  EXPECT_EQ(c->panic_count(), 0u);
  EXPECT_EQ(c->dropped_event_count(), 0u);
  QuotarchClient* raw = c.get();
  std::atomic<bool> armed{false}, stopped_inside{false};
  // Armed only once the start has returned: a stop during the start would refuse the start.
  // `stopped_inside` rises once that stop has returned: the test then waits for the drain of
  // the connection it retired, and only then destroys the client the callback uses.
  auto again = c->start_streaming([&, raw](const StrevoEvent&) {
    if (armed.exchange(false)) {
      raw->stop_streaming();
      stopped_inside = true;
    }
  });
  ASSERT_TRUE(again) << again.error().to_string();
  armed = true;
  ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 4}}}}}));
  ASSERT_TRUE(eventually([&] { return stopped_inside.load(); }));
  EXPECT_TRUE(c->await_drain(10s));
  EXPECT_FALSE(c->is_streaming());
}

TEST_F(StrevoSlot, AwaitDrainIsFalseWhileARetiredConnectionRuns) {
  auto c = make_client();
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> in_callback{false};
  ASSERT_TRUE(c->start_streaming([&](const StrevoEvent&) {
    in_callback = true;
    std::lock_guard wait(gate);  // keeps the consumer busy until the test lets go
  }));
  ASSERT_TRUE(eventually([&] { return in_callback.load(); }));
  // Stopping on another thread: its release waits for the busy consumer.
  std::thread stopper([&] { c->stop_streaming(); });
  ASSERT_TRUE(eventually([&] { return !c->is_streaming(); }));
  EXPECT_FALSE(c->await_drain(0ns));
  EXPECT_FALSE(c->await_drain(50ms));
  hold.unlock();
  stopper.join();
  EXPECT_TRUE(c->await_drain(0ns)) << "joined before the stop returned";
}

// A stop or the destructor waits for the consumer's backlog: no callback starts after either
// returned, so a callback may touch what the caller frees right after.
TEST_F(StrevoSlot, NoCallbackRunsOnceTheStopOrTheDestructorReturned) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "stop_streaming");
    // Outlives every callback, so that a late one is counted rather than a crash.
    struct Seen {
      std::atomic<int> calls{0};
      std::atomic<bool> returned{false};
      std::atomic<int> late{0};
    };
    auto seen = std::make_shared<Seen>();
    struct Target {
      int touches = 0;
    };
    auto target = std::make_unique<Target>();
    auto c = make_client();
    ASSERT_TRUE(c->start_streaming([seen, t = target.get()](const StrevoEvent&) {
      if (seen->returned.load()) ++seen->late;
      seen->calls.fetch_add(1);
      ++t->touches;
      std::this_thread::sleep_for(2ms);
    }));
    ASSERT_TRUE(peer->command("burst", {{"count", 500}}));
    ASSERT_TRUE(eventually([&] { return seen->calls.load() > 10; }));
    if (destroy) {
      c.reset();
    } else {
      c->stop_streaming();
    }
    seen->returned = true;
    const int at_return = seen->calls.load();
    EXPECT_GE(target->touches, at_return);
    target.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen->late.load(), 0);
    EXPECT_EQ(seen->calls.load(), at_return);
  }
}

// A callback that stops its own stream (once the burst has been read) leaves the joins, and the
// consumer's backlog, to a helper thread; the destructor called afterwards on another thread
// still waits for that backlog: a callback may write into what the caller frees once the
// destructor returned.
TEST_F(StrevoSlot, TheDestructorWaitsForTheBacklogOfAStreamItsOwnCallbackStopped) {
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> stopped_inside{false};
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
  };
  auto seen = std::make_shared<Seen>();
  struct Target {
    std::mutex mu;
    int touches = 0;
  };
  auto target = std::make_unique<Target>();
  auto c = make_client();
  QuotarchClient* raw = c.get();
  ASSERT_TRUE(c->start_streaming([seen, raw, t = target.get()](const StrevoEvent&) {
    if (seen->returned.load()) ++seen->late;
    {
      std::lock_guard l(t->mu);
      ++t->touches;
    }
    if (seen->calls.fetch_add(1) + 1 == 50) {
      raw->stop_streaming();
      seen->stopped_inside = true;
    }
    // Slower once stopped: what the ring still holds outlasts the test's look at the flag.
    std::this_thread::sleep_for(seen->stopped_inside.load() ? 5ms : 200us);
  }));
  ASSERT_TRUE(peer->command("burst", {{"count", 300}}));
  ASSERT_TRUE(eventually([&] { return seen->stopped_inside.load(); }));
  c.reset();
  seen->returned = true;
  const int at_return = seen->calls.load();
  target.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen->late.load(), 0);
  EXPECT_EQ(seen->calls.load(), at_return);
}

// A's callback stops the client and starts B, then blocks until the test lets it go; B's third
// callback drops the last handle, so the destructor runs on B's consumer, inside a callback: it
// returns without waiting for A, whose consumer is still inside a callback of its own, and A's
// backlog is delivered afterwards.
TEST_F(StrevoSlot, ADestructorInsideACallbackWaitsForNoOtherStoppedStream) {
  struct Seen {
    std::atomic<int> a_calls{0};
    std::atomic<int> b_calls{0};
    std::atomic<bool> b_started{false};
    std::atomic<bool> destroyed{false};
    std::mutex gate;
  };
  auto seen = std::make_shared<Seen>();
  std::unique_lock hold(seen->gate);
  auto holder = std::make_shared<std::shared_ptr<QuotarchClient>>(make_client());
  QuotarchClient* raw = holder->get();
  QuotarchClient::StreamCallback b = [seen, holder](const StrevoEvent&) {
    if (seen->b_calls.fetch_add(1) + 1 == 3) {
      std::shared_ptr<QuotarchClient> last = std::move(*holder);
      last.reset();
      seen->destroyed = true;
    }
  };
  ASSERT_TRUE((*holder)->start_streaming([seen, raw, b](const StrevoEvent&) {
    if (seen->a_calls.fetch_add(1) + 1 == 20) {
      raw->stop_streaming();
      seen->b_started = static_cast<bool>(raw->start_streaming(b));
      std::lock_guard wait(seen->gate);
    }
    // Slow before the stop: the burst is read, and held in the ring, by then.
    if (seen->a_calls.load() < 20) std::this_thread::sleep_for(100us);
  }));
  auto a_drained = (*holder)->stream().live()->drained();
  ASSERT_TRUE(peer->command("burst", {{"count", 400}}));
  ASSERT_TRUE(eventually([&] { return seen->b_started.load(); }));
  ASSERT_TRUE(peer->command("burst", {{"count", 5}}));
  EXPECT_TRUE(eventually([&] { return seen->destroyed.load(); }, 30s)) << "the destructor waited for A's callback";
  EXPECT_EQ(seen->a_calls.load(), 20);
  hold.unlock();
  EXPECT_TRUE(eventually([&] { return a_drained->load(); }, 30s));
  EXPECT_GT(seen->a_calls.load(), 20) << "A's backlog is still delivered";
}

// Runs `trials` rounds of each of `trials_of` in a child process of its own, all children at
// once (their rounds wait mostly on the network), and returns each child's exit status (the
// first round's that was not 0, or 0), or -1 when a round has not ended within `limit` of the
// last one (the child is killed then): a hang fails the test instead of holding the run. Under
// ThreadSanitizer, which ends a child that starts threads, a tenth of the rounds run here, one
// trial after the other.
std::vector<int> rounds_in_children(const std::vector<std::function<int()>>& trials_of, int trials,
                                    std::chrono::seconds limit) {
  std::vector<int> status(trials_of.size(), 0);
  if constexpr (tests::support::kNoThreadsAfterFork) {
    for (std::size_t k = 0; k < trials_of.size(); ++k) {
      for (int i = 0; i < trials / 10 && status[k] == 0; ++i) status[k] = trials_of[k]();
    }
    return status;
  }
  struct Child {
    pid_t pid = -1;
    int progress = -1;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Child> children(trials_of.size());
  for (std::size_t k = 0; k < trials_of.size(); ++k) {
    int progress[2];
    if (::pipe(progress) != 0) {
      status[k] = -2;
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(progress[0]);
      for (int i = 0; i < trials; ++i) {
        if (const int r = trials_of[k](); r != 0) ::_exit(r);
        const char one = 1;
        if (::write(progress[1], &one, 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(progress[1]);
    if (pid < 0) {
      ::close(progress[0]);
      status[k] = -2;
      continue;
    }
    ::fcntl(progress[0], F_SETFL, O_NONBLOCK);
    children[k] = {pid, progress[0], std::chrono::steady_clock::now() + limit};
  }
  for (std::size_t running = std::count_if(children.begin(), children.end(), [](const Child& c) { return c.pid > 0; });
       running > 0;) {
    for (std::size_t k = 0; k < children.size(); ++k) {
      Child& c = children[k];
      if (c.pid <= 0) continue;
      char got[64];
      if (::read(c.progress, got, sizeof got) > 0) c.until = std::chrono::steady_clock::now() + limit;
      int st = 0;
      pid_t done = ::waitpid(c.pid, &st, WNOHANG);
      if (done == 0 && std::chrono::steady_clock::now() >= c.until) {
        ::kill(c.pid, SIGKILL);
        (void)::waitpid(c.pid, &st, 0);
        status[k] = -1;
      } else if (done == 0) {
        continue;
      } else {
        status[k] = done > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -3;
      }
      ::close(c.progress);
      c.pid = -1;
      --running;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// Stops inside callbacks that would wait for each other: both return, in every trial. One
// client: A's first callback stops the client and starts B, then A's next callback and B's
// first both stop it. Two clients: X's first callback stops Y while Y's first stops X. Each
// shape runs 200 trials in a child process (a hang is killed there), the two shapes at once; the
// release of the trial's clients, outside every callback, then waits for all they stopped.
TEST_F(StrevoSlot, StopsInsideCallbacksThatWouldWaitForEachOtherAllReturn) {
  // Three events at every login, so that a stopped stream still has callbacks to make.
  ASSERT_TRUE(peer->command("configure", {{"login", {{"before", {{{"code", 10}, {"payload", "00"}}, {{"code", 4}}}}}}}));
  constexpr int kTrials = 200;
  // Waits (bounded) for `flag` in the child; false when it did not rise.
  auto rises = [](const std::atomic<bool>& flag) { return eventually([&] { return flag.load(); }, 60s); };
  const struct {
    const char* shape;
    std::function<int()> trial;
  } shapes[] = {
      {"one client",
       [&] {
         struct State {
           std::atomic<int> a_calls{0};
           std::atomic<bool> b_seen{false}, a_done{false}, b_done{false};
         };
         auto st = std::make_shared<State>();
         auto c = make_client();
         QuotarchClient* raw = c.get();
         QuotarchClient::StreamCallback b = [st, raw](const StrevoEvent&) {
           if (st->b_seen.exchange(true)) return;
           raw->stop_streaming();
           st->b_done = true;
         };
         auto a = [st, raw, b](const StrevoEvent&) {
           const int n = st->a_calls.fetch_add(1);
           if (n == 0) {
             raw->stop_streaming();
             (void)raw->start_streaming(b);
           } else if (n == 1) {
             raw->stop_streaming();
             st->a_done = true;
           }
         };
         // A's first event may come before its start installs it: the stop then refuses the
         // start, and the backlog is delivered all the same.
         (void)c->start_streaming(a);
         if (!rises(st->a_done) || !rises(st->b_done)) ::_exit(1);
         return 0;
       }},
      {"two clients",
       [&] {
         struct State {
           std::atomic<int> started{0};
           std::atomic<bool> x_seen{false}, y_seen{false}, x_done{false}, y_done{false};
         };
         auto st = std::make_shared<State>();
         auto x = make_client();
         auto y = make_client();
         auto stops = [st](QuotarchClient* other, std::atomic<bool> State::*seen, std::atomic<bool> State::*done) {
           return [st, other, seen, done](const StrevoEvent&) {
             if (((*st).*seen).exchange(true)) return;
             // Both starts have returned: the two callbacks run at the same time.
             (void)eventually([&] { return st->started.load() == 2; }, 60s);
             other->stop_streaming();
             (*st).*done = true;
           };
         };
         if (!x->start_streaming(stops(y.get(), &State::x_seen, &State::x_done))) return 2;
         ++st->started;
         if (!y->start_streaming(stops(x.get(), &State::y_seen, &State::y_done))) return 2;
         ++st->started;
         if (!rises(st->x_done) || !rises(st->y_done)) ::_exit(1);
         return 0;
       }},
  };
  std::vector<std::function<int()>> trials;
  for (const auto& k : shapes) trials.push_back(k.trial);
  const auto statuses = rounds_in_children(trials, kTrials, 90s);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE(shapes[i].shape);
    const int status = statuses[i];
    EXPECT_EQ(status, 0) << (status == -1  ? "a trial hung"
                             : status == 1 ? "a stop inside a callback did not return"
                                           : "a start failed");
  }
}

// Every stop that returns, returns after the last callback, not only the one that took the
// stream out of the slot: eight stops at once against a fast stream, a few rounds.
TEST_F(StrevoSlot, EveryOneOfConcurrentStopsReturnsAfterTheLastCallback) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    struct Seen {
      std::atomic<int> calls{0};
      std::atomic<int> returned{0};
      std::atomic<int> late{0};
    };
    auto seen = std::make_shared<Seen>();
    auto c = make_client();
    ASSERT_TRUE(c->start_streaming([seen](const StrevoEvent&) {
      if (seen->returned.load() > 0) ++seen->late;
      seen->calls.fetch_add(1);
      std::this_thread::sleep_for(200us);
    }));
    ASSERT_TRUE(peer->command("burst", {{"count", 400}}));
    ASSERT_TRUE(eventually([&] { return seen->calls.load() > 10; }));
    std::atomic<bool> go{false};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 8; ++i) {
      stoppers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        c->stop_streaming();
        seen->returned.fetch_add(1);
      });
    }
    go = true;
    for (auto& t : stoppers) t.join();
    const int at_return = seen->calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen->late.load(), 0);
    EXPECT_EQ(seen->calls.load(), at_return);
    EXPECT_TRUE(c->await_drain(0ns));
  }
}

// A start waits for the sockets of stopped connections (one connection per account), but a
// stop ends that wait as it ends a connect.
TEST(RetiredList, AWaitForAnOpenSocketEndsWithTheCutOfAStop) {
  client::RetiredList list;
  auto drained = std::make_shared<std::atomic<bool>>(false);
  auto closed = std::make_shared<io_loop::ShutdownSignal>();
  list.add(drained, closed);
  EXPECT_FALSE(list.await_closed(20ms)) << "the socket is still open";
  connection::SocketCutoff stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.cut();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(list.await_closed(120s, &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "ended by the cut, not the time-out";
  stopper.join();
  closed->raise();
  connection::SocketCutoff next;
  EXPECT_TRUE(list.await_closed(120s, &next));
  drained->store(true);
  EXPECT_TRUE(list.await_drain(0ns));
}

// With a server that takes one connection per account, a login that overlaps the account's
// last connection is refused for good (AccountAlreadyConnected): a start after a stop, and a
// reconnect, log in only once the old socket is closed, even with a backlog behind the stop.
TEST_F(StrevoSlot, AStartAfterAStopAndAReconnectLogInWithOneConnectionPerAccount) {
  ASSERT_TRUE(peer->command("configure", {{"one_login_per_account", true}}));
  const struct {
    const char* name;
    std::function<Result<void>(QuotarchClient&)> again;
  } cases[] = {
      {"start after stop",
       [](QuotarchClient& c) {
         c.stop_streaming();
         return c.start_streaming([](const StrevoEvent&) {});
       }},
      {"reconnect_streaming", [](QuotarchClient& c) { return c.reconnect_streaming([](const StrevoEvent&) {}); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> calls{0};
    auto c = make_client();
    ASSERT_TRUE(c->start_streaming([&](const StrevoEvent&) {
      ++calls;
      std::this_thread::sleep_for(4ms);
    }));
    ASSERT_TRUE(peer->command("burst", {{"count", 300}}));  // over a second of callbacks
    ASSERT_TRUE(eventually([&] { return calls.load() > 5; }));
    auto r = k.again(*c);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(c->is_streaming());
    EXPECT_TRUE(c->await_drain(10s)) << "the next case starts with the account free";
  }

  // From inside the callback: the old connection's joins wait for this callback, and the new
  // login waits for the old socket only. The new connection's events go to the callback the
  // reconnect was given, and none to the old one.
  auto c = make_client();
  QuotarchClient* raw = c.get();
  std::atomic<bool> armed{false};
  std::atomic<bool> reconnected{false};
  std::atomic<int> old_after{0};
  Sink fresh;
  std::promise<Result<void>> inside;
  ASSERT_TRUE(c->start_streaming([&, raw](const StrevoEvent& e) {
    // What the old connection's end publishes (its loss) is its own; a login is the new one's.
    const auto* control = std::get_if<StrevoControl>(&e);
    if (reconnected.load() && control != nullptr &&
        (std::holds_alternative<control::LoginSuccess>(*control) ||
         std::holds_alternative<control::Reconnected>(*control))) {
      ++old_after;
    }
    if (!armed.exchange(false)) return;
    auto r = raw->reconnect_streaming(fresh.callback());
    reconnected = true;
    inside.set_value(std::move(r));
  }));
  armed = true;
  ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 4}}}}}));
  auto done = inside.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(c->is_streaming());
  EXPECT_TRUE(fresh.wait_for([](const auto& evs) {
    return !controls<control::LoginSuccess>(evs).empty() && !controls<control::Reconnected>(evs).empty();
  })) << "the new connection's events went to the new callback";
  EXPECT_EQ(old_after.load(), 0) << "the old callback saw events of the new connection";
  EXPECT_TRUE(c->await_drain(10s)) << "the old consumer is done with this frame's state";
  EXPECT_EQ((*peer->command("refused_logins")).get<int>(), 0);
}

TEST_F(StrevoSlot, StopDuringASlowLoginWinsOverTheStart) {
  ASSERT_TRUE(peer->command("configure", {{"login", {{"delay", 1.5}}}}));
  settings.read_timeout_ms = 5000;  // the login waits out the delay
  auto c = make_client();
  Result<void> started;
  std::thread starter([&] { started = c->start_streaming([](const StrevoEvent&) {}); });
  ASSERT_TRUE(eventually([&] { return !codes_on(1).empty(); })) << "the credentials arrived";
  c->stop_streaming();
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            "STREVO error (Disconnected): stop_streaming() raced ahead of start_streaming(); start refused");
  EXPECT_FALSE(c->is_streaming());
  EXPECT_TRUE(c->await_drain(0ns)) << "the refused connection was joined inside the start";
}

// A reconnect restores what the stream stored, live or ended on its own (the manual policy gives
// up at the first lost connection), and only that: each entry once on the new connection.
TEST_F(StrevoSlot, ReconnectRestoresEverythingOrNamesWhatFailed) {
  int conn = 0;
  for (const bool gave_up : {false, true}) {
    SCOPED_TRACE(gave_up ? "after a give-up" : "while streaming");
    if (gave_up) settings.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Manual{}};
    Sink sink, again;
    auto c = make_client();
    ASSERT_TRUE(c->reconnect_streaming(sink.callback())) << "never started: nothing to restore";
    ++conn;
    const Contract spy{"SPY", SecType::Stock, {}, {}, {}};
    ASSERT_TRUE(c->subscribe(spy.quote()));
    ASSERT_TRUE(c->subscribe(Subscription::full(SecType::Option, FullStreamKind::Trades)));
    ASSERT_TRUE(c->subscribe(Subscription::full(SecType::Stock, FullStreamKind::OpenInterest)));
    if (gave_up) {
      ASSERT_TRUE(eventually([&] { return codes_on(conn).size() >= 4; }));
      ASSERT_TRUE(peer->command("fault", {{"now", true}}));
      ASSERT_TRUE(eventually([&] { return !c->is_streaming(); }));
      EXPECT_EQ(c->active_subscriptions()->size(), 1u) << "an ended stream still lists what it had";
    }

    ASSERT_TRUE(c->reconnect_streaming(again.callback()));
    ++conn;
    ASSERT_TRUE(eventually([&] { return codes_on(conn).size() >= 4; }));
    EXPECT_EQ(codes_on(conn), (std::vector<int>{0, 21, 22, 23}));
    EXPECT_EQ(c->active_subscriptions()->size(), 1u);
    EXPECT_EQ(c->active_full_subscriptions()->size(), 2u);
  }
}

// A stopped stream's shared state (its subscription lists among it) is let go at the next start
// once its threads have ended, without an `await_drain`: the owner as the Python classes use it,
// whose stops wait for no thread.
TEST_F(StrevoSlot, AStoppedStreamsStateGoesAtTheNextStartWithoutADrainWait) {
  client::LiveStream stream(false);
  auto start = [&] {
    auto t = stream.begin_start();
    if (!t) return false;
    StrevoConnectSettings s = settings;
    s.abort = t->abort;
    return static_cast<bool>(stream.start(*t, [&]() { return StrevoClient::connect(s, [](const StrevoEvent&) {}); }));
  };
  ASSERT_TRUE(start());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(stream.live()->subscribe(Contract{"S" + std::to_string(i), SecType::Stock, {}, {}, {}}.quote()));
  }
  std::weak_ptr<const std::atomic<bool>> state = stream.live()->drained();
  auto drained = state.lock();
  auto taken = stream.stop();
  ASSERT_TRUE(taken.client);
  EXPECT_TRUE(taken.client->close_socket());
  taken.client.reset();  // its joins go to a helper thread
  ASSERT_TRUE(eventually([&] { return drained->load(); }, 30s));
  drained.reset();
  ASSERT_TRUE(start());
  EXPECT_TRUE(eventually([&] { return state.expired(); }, 30s)) << "the retired entry still holds the state";
  (void)stream.stop();
  EXPECT_TRUE(stream.await_drain(30s));
}

// A connect that throws for want of memory fails its start with OutOfMemory and settles the
// phase: the next start connects instead of being refused as already started.
TEST_F(StrevoSlot, AConnectThatRunsOutOfMemoryLeavesTheNextStartFree) {
  client::LiveStream stream(false);
  auto t = stream.begin_start();
  ASSERT_TRUE(t);
  auto failed = stream.start(*t, []() -> Result<std::unique_ptr<StrevoClient>> { throw std::bad_alloc(); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<Error::OutOfMemory>()) << failed.error().to_string();
  auto next = stream.begin_start();
  ASSERT_TRUE(next) << next.error().to_string();
  StrevoConnectSettings s = settings;
  s.abort = next->abort;
  EXPECT_TRUE(stream.start(*next, [&]() { return StrevoClient::connect(s, [](const StrevoEvent&) {}); }));
  (void)stream.stop();
  EXPECT_TRUE(stream.await_drain(30s));
}

// What the stand-in holds on its latest connection: the symbols subscribed there and not
// unsubscribed since, in the order the frames arrived, with their count (an entry made twice
// stands twice).
std::map<std::string, int> held_on_latest(PythonPeer& peer) {
  std::map<std::string, int> held;
  auto frames = peer.command("frames");
  if (!frames) return held;
  int latest = 0;
  for (const auto& f : *frames) latest = std::max(latest, f["connection"].get<int>());
  for (const auto& f : *frames) {
    const int code = f["code"].get<int>();
    const bool add = code >= 21 && code <= 23, remove = code >= 51 && code <= 53;
    const auto hex = f["payload"].get<std::string>();
    if (f["connection"].get<int>() != latest || (!add && !remove) || hex.size() < 12) continue;
    // Request id (4 bytes), the contract's length, its symbol's length, the symbol.
    const auto len = static_cast<std::size_t>(std::stoi(hex.substr(10, 2), nullptr, 16));
    std::string symbol;
    for (std::size_t k = 0; k < len && 12 + 2 * k + 1 < hex.size(); ++k) {
      symbol += static_cast<char>(std::stoi(hex.substr(12 + 2 * k, 2), nullptr, 16));
    }
    if (add) {
      ++held[symbol];
    } else {
      held.erase(symbol);
    }
  }
  return held;
}

std::map<std::string, int> listed(QuotarchClient& c) {
  std::map<std::string, int> out;
  if (auto subs = c.active_subscriptions()) {
    for (const auto& [kind, contract] : *subs) ++out[contract.symbol];
  }
  return out;
}

// Subscribes and unsubscribes made from several threads while the user reconnects: every one
// that succeeded stands, in the stored list and on the server's last connection, and every
// unsubscribe that succeeded is not undone. The reconnect is the I/O loop's own: the list is
// never copied out and restored, so no change made during it is lost.
TEST_F(StrevoSlot, SubscriptionChangesRacingAUserReconnectAreAllKept) {
  constexpr int kThreads = 4;
  auto c = make_client();
  ASSERT_TRUE(c->start_streaming([](const StrevoEvent&) {}));
  std::atomic<bool> go{false}, done{false};
  std::atomic<int> during{0};
  std::vector<std::map<std::string, int>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Until the reconnects are over, and some more.
      for (int i = 0, after = 0; after < 200 && i < 5000; ++i, after += done.load() ? 1 : 0) {
        const Contract one{"T" + std::to_string(t) + "_" + std::to_string(i), SecType::Stock, {}, {}, {}};
        if (!done.load()) ++during;
        if (!c->subscribe(one.quote())) continue;
        ++kept[t][one.symbol];
        // Every other one is unsubscribed again at once.
        if (i % 2 == 1 && c->unsubscribe(one.quote())) kept[t].erase(one.symbol);
      }
    });
  }
  go = true;
  int reconnects = 0;
  for (int k = 0; k < 3; ++k) {
    std::this_thread::sleep_for(20ms);
    auto r = c->reconnect_streaming([](const StrevoEvent&) {});
    EXPECT_TRUE(r) << r.error().to_string();
    reconnects += r.has_value();
  }
  done = true;
  for (auto& t : threads) t.join();
  std::map<std::string, int> want;
  for (const auto& m : kept) want.insert(m.begin(), m.end());
  EXPECT_GT(during.load(), 100) << "the changes went on during the reconnects";
  EXPECT_EQ(listed(*c), want);
  // Each look copies every frame the stand-in recorded: a pace that leaves it time to serve.
  EXPECT_TRUE(tests::support::eventually([&] { return held_on_latest(*peer) == want; }, 30s, 200ms))
      << held_on_latest(*peer).size() << " held on the server, " << want.size() << " kept";
  EXPECT_GE((*peer->command("connections")).get<int>(), 1 + reconnects) << "a new connection per reconnect";
}

// A reconnect whose new connection the server closes right after each login: the reconnect
// returns once logged in with every entry queued, the loop's own reconnects carry the list on,
// and once the server lets a connection live, it holds every entry.
TEST_F(StrevoSlot, AReconnectLostAtOnceEndsWithEveryEntryOnTheServer) {
  config::ReconnectPolicy::Auto patient;
  patient.limits.max_attempts = 1000;
  settings.reconnect_policy = config::ReconnectPolicy{patient};
  auto c = make_client();
  ASSERT_TRUE(c->start_streaming([](const StrevoEvent&) {}));
  std::map<std::string, int> want;
  for (int i = 0; i < 2000; ++i) {
    const Contract one{"S" + std::to_string(i), SecType::Stock, {}, {}, {}};
    ASSERT_TRUE(c->subscribe(one.quote()));
    ++want[one.symbol];
  }
  ASSERT_TRUE(peer->command("configure", {{"storm", {{"drop", true}}}}));
  auto r = c->reconnect_streaming([](const StrevoEvent&) {});
  EXPECT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(tests::support::eventually([&] { return (*peer->command("connections")).get<int>() >= 4; }, 30s));
  ASSERT_TRUE(peer->command("configure", {{"storm", nullptr}}));
  EXPECT_TRUE(tests::support::eventually([&] { return held_on_latest(*peer) == want; }, 30s, 200ms))
      << held_on_latest(*peer).size() << " of " << want.size() << " held on the server's last connection";
  EXPECT_EQ(listed(*c), want);
  EXPECT_TRUE(c->is_streaming());
}

// The ReqResponse events seen so far that name an entry they took out of the stored list.
std::vector<Subscription> removed_by(Sink& sink) {
  std::vector<Subscription> out;
  for (const auto& r : controls<control::ReqResponse>(sink.snapshot())) {
    if (r.removed) out.push_back(*r.removed);
  }
  return out;
}

// The request id of the latest frame with `code` that the stand-in read.
std::int32_t last_request_id(PythonPeer& peer, int code) {
  std::int32_t id = -1;
  if (auto frames = peer.command("frames")) {
    for (const auto& f : *frames) {
      if (f["code"].get<int>() == code) id = static_cast<std::int32_t>(std::stoul(f["payload"].get<std::string>().substr(0, 8), nullptr, 16));
    }
  }
  return id;
}

// The warnings of the live stream that name a refused entry, each as "kind what result".
class RefusalWarnings : public observability::log::Sink {
 public:
  bool enabled(std::string_view target, observability::log::Level level) const override {
    return target == "quotarch::strevo" && level == observability::log::Level::Warn;
  }
  void on_event(const observability::log::Event& e) override {
    if (e.message.find("refused") == std::string_view::npos) return;
    std::map<std::string, std::string, std::less<>> f;
    for (const auto& field : e.fields) f[std::string(field.name)] = field.value.plain();
    std::lock_guard l(mu_);
    seen_.push_back(f["kind"] + " " + (f.count("contract") ? f["contract"] : f["sec_type"]) + " " + f["result"]);
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The server refuses an entry: at its first subscribe, at its re-subscription after a user
// reconnect or after the loop's own, or when a stream that gave up is started anew with what it
// had stored. The entry leaves the stored list and the ReqResponse event names it; a reconnect
// that was waiting on it fails with PartialReconnect naming it (the connection stays up with the
// rest); and the next reconnect sends only what the server took.
TEST_F(StrevoSlot, AnEntryTheServerRefusesLeavesTheListNamed) {
  enum class When { FirstSubscribe, UserReconnect, OwnReconnect, AfterAGiveUp };
  const Contract keep{"KEEP", SecType::Stock, {}, {}, {}}, bad{"BAD", SecType::Stock, {}, {}, {}};
  const std::vector<Subscription> refused{bad.trade(), Subscription::full(SecType::Option, FullStreamKind::Trades)};
  const nlohmann::json refuse = {{"refuse", {{"BAD", 3}, {"full:OPTION", 2}}}};
  auto warnings = std::make_shared<RefusalWarnings>();
  const auto before = observability::log::set_sink(warnings);
  struct Restore {
    std::shared_ptr<observability::log::Sink> sink;
    ~Restore() { observability::log::set_sink(sink); }
  } restore{before};
  for (const When when : {When::FirstSubscribe, When::UserReconnect, When::OwnReconnect, When::AfterAGiveUp}) {
    SCOPED_TRACE(static_cast<int>(when));
    settings.reconnect_policy = when == When::AfterAGiveUp ? config::ReconnectPolicy{config::ReconnectPolicy::Manual{}}
                                                           : config::ReconnectPolicy{config::ReconnectPolicy::Auto{}};
    ASSERT_TRUE(peer->command("configure", {{"refuse", nlohmann::json::object()}}));
    Sink sink, again;
    auto c = make_client();
    ASSERT_TRUE(c->start_streaming(sink.callback()));
    if (when == When::FirstSubscribe) {
      ASSERT_TRUE(peer->command("configure", refuse));
    }
    ASSERT_TRUE(c->subscribe(keep.quote()));
    ASSERT_TRUE(c->subscribe(refused[0]));
    ASSERT_TRUE(c->subscribe(refused[1]));
    ASSERT_TRUE(sink.wait_for([](const auto& evs) { return controls<control::ReqResponse>(evs).size() == 3; }));
    Result<void> r;
    if (when != When::FirstSubscribe) {
      ASSERT_TRUE(peer->command("configure", refuse));
      if (when == When::UserReconnect) r = c->reconnect_streaming(sink.callback());
      if (when != When::UserReconnect) {
        ASSERT_TRUE(peer->command("fault", {{"now", true}}));
      }
      if (when == When::AfterAGiveUp) {
        ASSERT_TRUE(eventually([&] { return !c->is_streaming(); }));
        r = c->reconnect_streaming(again.callback());
      }
    }
    Sink& seen = when == When::AfterAGiveUp ? again : sink;
    EXPECT_TRUE(seen.wait_for([&](const auto&) { return removed_by(seen).size() == 2; }));
    EXPECT_EQ(removed_by(seen), refused);
    EXPECT_EQ(warnings->seen(), (std::vector<std::string>{"Trade " + protocol::to_string(bad) + " InvalidPerms",
                                                           "Trade Option MaxStreamsReached"}));
    if (when == When::UserReconnect || when == When::AfterAGiveUp) {
      ASSERT_FALSE(r);
      const auto* partial = r.error().get_if<Error::PartialReconnect>();
      ASSERT_NE(partial, nullptr) << r.error().to_string();
      EXPECT_EQ(partial->failed, (std::vector<Error::FailedSubscription>{
                                     {protocol::SubscriptionKind::Trade, bad},
                                     {protocol::SubscriptionKind::Trade, Contract{"", SecType::Option, {}, {}, {}}}}));
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(listed(*c), (std::map<std::string, int>{{"KEEP", 1}}));
    EXPECT_TRUE(c->active_full_subscriptions()->empty());
    EXPECT_TRUE(c->is_streaming());
    // What is left goes to the next connection, and nothing more.
    ASSERT_TRUE(c->reconnect_streaming([](const StrevoEvent&) {}));
    const int latest = (*peer->command("connections")).get<int>();
    EXPECT_EQ(codes_on(latest), (std::vector<int>{0, 21}));
    c->stop_streaming();
  }
}

// A refusal that comes after its entry was unsubscribed and subscribed again leaves the newer
// entry alone, whether the refused request was the first subscribe or the re-subscription of a
// reconnect; with the entry subscribed twice, it takes out only the one it refused.
TEST_F(StrevoSlot, ALateRefusalLeavesANewerEntryAlone) {
  struct Case {
    const char* name;
    bool resent;     // the refused request is a reconnect's re-subscription
    bool unsubscribe;  // the entry was unsubscribed before it was subscribed again
  };
  const Contract bad{"BAD", SecType::Stock, {}, {}, {}};
  for (const Case& k : {Case{"first subscribe, then unsubscribed and again", false, true},
                        Case{"re-subscription, then unsubscribed and again", true, true},
                        Case{"first subscribe, then subscribed again", false, false}}) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(peer->command("configure", {{"refuse", nlohmann::json::object()}}));
    Sink sink;
    auto c = make_client();
    ASSERT_TRUE(c->start_streaming(sink.callback()));
    std::size_t answers = 0;
    if (k.resent) {
      ASSERT_TRUE(c->subscribe(bad.quote()));
      ASSERT_TRUE(sink.wait_for([&](const auto& evs) { return controls<control::ReqResponse>(evs).size() == 1; }));
      ++answers;
    }
    // The server holds back its answer to the next request for BAD; the test sends it later.
    ASSERT_TRUE(peer->command("configure", {{"refuse", {{"BAD", nullptr}}}}));
    // The reconnect waits for the answer to its re-subscription meanwhile.
    std::future<Result<void>> reconnect;
    if (k.resent) {
      reconnect = std::async(std::launch::async, [&] { return c->reconnect_streaming(sink.callback()); });
    } else {
      ASSERT_TRUE(c->subscribe(bad.quote()));
    }
    ASSERT_TRUE(eventually([&] { return last_request_id(*peer, 21) >= 0 && codes_on((*peer->command("connections")).get<int>()).size() >= 2; }));
    const std::int32_t held_back = last_request_id(*peer, 21);
    ASSERT_TRUE(peer->command("configure", {{"refuse", nlohmann::json::object()}}));
    if (k.unsubscribe) {
      const auto r = c->unsubscribe(bad.quote());
      ASSERT_TRUE(r) << r.error().to_string();
    }
    const auto again = c->subscribe(bad.quote());
    ASSERT_TRUE(again) << again.error().to_string();
    ++answers;
    ASSERT_TRUE(sink.wait_for([&](const auto& evs) { return controls<control::ReqResponse>(evs).size() == answers; }));
    char late[17];
    std::snprintf(late, sizeof late, "%08x00000002", static_cast<unsigned>(held_back));
    ASSERT_TRUE(peer->command("send", {{"frames", {{{"code", 40}, {"payload", late}}}}}));
    ASSERT_TRUE(sink.wait_for([&](const auto& evs) {
      const auto rr = controls<control::ReqResponse>(evs);
      return std::any_of(rr.begin(), rr.end(), [&](const auto& r) { return r.req_id == held_back; });
    }));
    const auto rr = controls<control::ReqResponse>(sink.snapshot());
    const auto it = std::find_if(rr.begin(), rr.end(), [&](const auto& r) { return r.req_id == held_back; });
    if (k.unsubscribe) {
      EXPECT_EQ(it->removed, nullptr) << "the refusal was for an entry unsubscribed since";
    } else {
      ASSERT_NE(it->removed, nullptr);
      EXPECT_EQ(*it->removed, Subscription(bad.quote()));
    }
    if (k.resent) {
      const auto r = reconnect.get();
      EXPECT_TRUE(r) << "nothing stored was refused: " << r.error().to_string();
    }
    EXPECT_EQ(listed(*c), (std::map<std::string, int>{{"BAD", 1}}));
    c->stop_streaming();
  }
}

TEST_F(StrevoSlot, TierLabels) {
  auto c = make_client(QuotarchClient::TierNumbers{3, 0, 4, 1});
  EXPECT_EQ(c->subscription_info(), (std::array<std::string, 4>{"Pro", "Free", "Unknown", "Value"}));
  EXPECT_EQ(QuotarchClient::tier_label(2), "Standard");
  EXPECT_EQ(QuotarchClient::tier_label(7), "Unknown");
}

TEST_F(StrevoSlot, BlockOnAnUnreadQueueEndsWithTheStop) {
  auto c = make_client();
  auto started = c->start_streaming_iter_with_wake_policy(-1, 64, BackpressurePolicy::Block);
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(peer->command("burst", {{"count", 500}}));
  auto& it = started->first;
  ASSERT_TRUE(eventually([&] { return it.queue_len() == 64; }));
  c->stop_streaming();
  EXPECT_TRUE(c->await_drain(10s)) << "the parked consumer saw the shutdown flag";
  std::size_t got = 0;
  while (it.try_next().is_event()) ++got;
  EXPECT_EQ(got, 64u);
}

// A ring size that passes the size rules but that memory cannot hold is the setting's error
// from every start, before anything connects.
TEST_F(StrevoSlot, ARingMemoryCannotHoldIsASettingErrorOfEveryStart) {
  if (tests::support::kAllocatorEndsOnImpossibleSize) {
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an impossible size";
  }
  constexpr std::size_t kHuge = std::size_t{1} << 50;
  StrevoConnectSettings small_ring = settings;
  settings.ring_size = kHuge;
  auto c = make_client();
  const struct {
    const char* start;
    std::function<Result<void>()> run;
    const char* key;
  } cases[] = {
      {"connect", [&] { return outcome(StrevoClient::connect(settings, [](const StrevoEvent&) {})); }, "strevo.ring_size"},
      {"connect_iter", [&] { return outcome(StrevoClient::connect_iter(settings)); }, "strevo.ring_size"},
      {"connect_iter_with_wake, depth 64",
       [&] {
         return outcome(StrevoClient::connect_iter_with_wake_keep_handle_policy(settings, -1, 64, BackpressurePolicy::Block));
       },
       "strevo.ring_size"},
      {"connect_iter_with_wake, huge depth",
       [&] {
         return outcome(
             StrevoClient::connect_iter_with_wake_keep_handle_policy(small_ring, -1, kHuge, BackpressurePolicy::Block));
       },
       "strevo.max_queue_depth"},
      {"start_streaming", [&] { return c->start_streaming([](const StrevoEvent&) {}); }, "strevo.ring_size"},
      {"start_streaming_iter", [&] { return outcome(c->start_streaming_iter()); }, "strevo.ring_size"},
      {"start_streaming_iter_with_wake_policy",
       [&] { return outcome(c->start_streaming_iter_with_wake_policy(-1, std::nullopt, BackpressurePolicy::DropNewest)); },
       "strevo.ring_size"},
  };
  for (const auto& k : cases) {
    Result<void> r;
    ASSERT_NO_THROW(r = k.run()) << k.start;
    ASSERT_FALSE(r) << k.start;
    const auto* cfg = r.error().get_if<Error::Config>();
    ASSERT_TRUE(cfg) << k.start << ": " << r.error().to_string();
    const auto* inv = std::get_if<error::ConfigErrorKind::InvalidValue>(&cfg->kind.value);
    ASSERT_TRUE(inv) << k.start;
    EXPECT_EQ(inv->field, k.key) << k.start;
    EXPECT_EQ(inv->message, "ring_size " + std::to_string(kHuge) + " is too large to allocate") << k.start;
  }
  EXPECT_EQ((*peer->command("connections")).get<int>(), 0) << "nothing connected";
}

TEST_F(StrevoLive, StalledFrameYieldsToCommandsThenTimesOut) {
  ScopedProbe yields(std::string(observability::metrics::kStrevoDrainYields));
  settings.read_timeout_ms = 1000;
  settings.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Manual{}};
  ASSERT_TRUE(peer->command("configure", {{"login", {{"permissions", ""}}}}));
  // METADATA is two bytes; the next write stops three bytes in for 3 s.
  ASSERT_TRUE(peer->command("fault", {{"kind", "stall"}, {"after_bytes", 5}, {"pause", 3}}));
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client) << client.error().to_string();
  std::thread writer([&] { (void)peer->command("send", {{"frames", {{{"code", 10}, {"payload", "00112233445566778899"}}}}}); });
  ASSERT_TRUE(eventually([&] { return yields.probe->count() >= 1; }));
  ASSERT_TRUE((*client)->subscribe(Contract{"SPY", SecType::Stock, {}, {}, {}}.quote()));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::Disconnected>(evs).empty(); }));
  writer.join();
  EXPECT_EQ(controls<control::Disconnected>(sink.snapshot())[0].reason, RemoveReason::Unspecified);
  EXPECT_GE(yields.probe->count(), 2u) << "a yield every 200 ms of the stall";
  auto frames = peer->command("frames");
  ASSERT_TRUE(frames);
  std::vector<int> codes;
  for (const auto& f : *frames) codes.push_back(f["code"].get<int>());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 21), codes.end()) << "the subscribe went out during the stall";
}

TEST_F(StrevoLive, FiveUnknownCodesTakeTheReadErrorPath) {
  settings.reconnect_policy = config::ReconnectPolicy{config::ReconnectPolicy::Manual{}};
  Sink sink;
  auto client = StrevoClient::connect(settings, sink.callback());
  ASSERT_TRUE(client);
  ASSERT_TRUE(peer->command("corrupt", {{"preset", "unknown_codes_5"}}));
  ASSERT_TRUE(sink.wait_for([](const std::vector<StrevoEvent>& evs) { return !controls<control::Disconnected>(evs).empty(); }));
  const auto evs = sink.snapshot();
  EXPECT_EQ(controls<control::Disconnected>(evs)[0].reason, RemoveReason::Unspecified);
  EXPECT_TRUE(controls<control::UnknownFrame>(evs).empty());
  EXPECT_FALSE((*client)->is_authenticated());
}

}  // namespace
}  // namespace quotarch::strevo
