// The standalone streaming client class `StrevoClient`: the streaming connection only, no
// historical channel and no authentication-service login. Every core stop and teardown runs
// detached, and every start waits as a blocking call does (connect_waiting); a client is taken
// out of `inner` under the mutexes before it is torn down.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/origin.h"
#include "bridge/pyref.h"
#include "classes/config.h"
#include "classes/credentials.h"
#include "common/deadline.h"
#include "errors/exceptions.h"
#include "module/class_docs_generated.h"
#include "module/catalogue.h"
#include "module/steps.h"
#include "observability/log.h"
#include "streaming/client_streaming.h"
#include "streaming/connect_wait.h"
#include "streaming/delivery.h"
#include "streaming/detach.h"
#include "streaming/event_iterator.h"
#include "streaming/live.h"
#include "streaming/async_session.h"
#include "streaming/fluent.h"
#include "streaming/sync_sessions.h"

namespace quotarch::python::streaming {
namespace {

using Core = strevo::StrevoClient;
using strevo::protocol::Subscription;
using strevo::protocol::SubscriptionKind;

// Both send_all() and reconnect() raise this text, so a client with nothing live refuses them in
// the same words.
constexpr const char* kNotStarted =
    "streaming not started -- call start_streaming(callback) or start_streaming_iter() first";

// The C++ state inside a Python `StrevoClient`. Credentials and configuration are set once, at
// construction; what changes afterwards sits behind `stream`, which also refuses a second start
// while one is live.
struct StrevoClientObject {
  StrevoClientObject(auth::creds::Credentials c, config::DirectConfig cfg)
      : creds(std::move(c)), config(std::move(cfg)) {}
  ~StrevoClientObject();

  // Kept for the object's whole life, because every start builds its settings from them again,
  // including the one reconnect() makes after a stream has ended on its own.
  auth::creds::Credentials creds;
  config::DirectConfig config;  // the streaming and reconnect settings are read from here
  // The owner of the stream's state and of the callback kept beside it (streaming/live.h).
  std::shared_ptr<quotarch::client::LiveStream> stream = std::make_shared<quotarch::client::LiveStream>(false);
  // Ties the object to the process that made it. MadeHere and start_standalone_async() ask it
  // before they touch the stream, and the destructor asks it before it stops anything.
  bridge::MadeIn made_in;

  // Builds a new value on each call, so start_live() can put its ticket's abort into its own
  // settings without changing anything stored here.
  strevo::StrevoConnectSettings settings() const { return strevo::StrevoConnectSettings::from_config(config, creds); }
  // The live client (also one whose loop ended on its own: its calls name the end), or nothing.
  std::shared_ptr<Core> live() { return detached([&] { return stream->live(); }); }  // attached

  // Defined near the end of the file, because the row points at kMethods, kSlots and kDoc, which
  // need the functions in between.
  static const ClassRow& catalogue_row();
};

// Drops a core client handle with the thread detached.
void drop(std::shared_ptr<Core>& client) {
  // The handle can turn out to be the last one, when another thread has stopped the stream since
  // it was taken. The client is then torn down right here, and a consumer thread waiting for the
  // interpreter to run a callback could not finish if this thread still held it.
  if (client) detached_if_attached([&] { client.reset(); });
}

// Runs when Python frees the object, on whichever thread lets go of it last, so neither path may
// wait for the stream's threads.
StrevoClientObject::~StrevoClientObject() {
  if (!made_in.here()) {
    // A parent's client in a forked child: its locks and threads are the parent's.
    made_in.keep_if_foreign(stream);
    // Going on to release_live() would take mutexes that some thread of the parent may have held
    // at the fork. That thread does not exist in the child, so such a lock would never be freed.
    return;
  }
  release_live(*stream);
}

StrevoClientObject& self(PyObject* s) { return self_of<StrevoClientObject>(s); }

// A method of an instance, refused in a process other than the one that made the instance.
template <auto F>
struct MadeHere;
// Deduces the arguments after the instance from the function itself, so one wrapper serves both
// the no-argument methods and those taking an argument array with keyword names.
template <class... A, PyObject* (*F)(PyObject*, A...)>
struct MadeHere<F> {
  static PyObject* call(PyObject* s, A... a) {
    // Methods such as is_streaming(), query() and streaming_async() have no guarded() of their own
    // and rely on this one, so they must be listed in the method table through MadeHere.
    return guarded([&]() -> PyObject* {
      return self(s).made_in.check("streaming client") ? F(s, a...) : nullptr;
    });
  }
};

// The length is passed along, so the view needs no terminating zero. Bytes that are not valid
// UTF-8 give nullptr with the exception set.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// --- construction

PyObject* make(auth::creds::Credentials creds, config::DirectConfig cfg) {
  // Both ways to make a client, the constructor and from_file(), pass through here, so an empty
  // host list is refused before an object exists and not at its first start.
  if (cfg.strevo.hosts.empty()) {
    PyErr_SetString(PyExc_ValueError,
                    "StrevoClient: config.strevo.hosts is empty (set VANTREL_STREVO_HOSTS or use Config::production())");
    return nullptr;
  }
  return new_instance<StrevoClientObject>(std::move(creds), std::move(cfg));
}

constexpr std::array<std::string_view, 2> kNewParams{"creds", "config"};
// The last number is how many parameters must be given: both here, only `path` of the two in
// kFromFile, and three of the four in noop_latencies().
constexpr MethodDescriptor kNew{"__new__", "StrevoClient", kNewParams, 2};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kNew, args, kwargs, a)) return nullptr;
    auto creds = arg<InstanceOf<CredentialsObject>>(kNew, 0, a[0]);
    if (!creds) return nullptr;
    auto cfg = arg<InstanceOf<ConfigObject>>(kNew, 1, a[1]);
    if (!cfg) return nullptr;
    // The client gets credentials and configuration by value, so it does not depend on the two
    // Python objects staying alive after the call.
    return make((*creds)->creds, (*cfg)->snapshot());
  });
}

constexpr std::array<std::string_view, 2> kFromFileParams{"path", "config"};
constexpr MethodDescriptor kFromFile{"from_file", "StrevoClient", kFromFileParams, 1};

// A static method: there is no instance whose process could be checked, so the table lists it
// without MadeHere and the first argument goes unused.
PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kFromFile, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto path = arg<Str>(kFromFile, 0, a[0]);
    if (!path) return nullptr;
    ConfigObject* cfg = nullptr;
    // An omitted `config` arrives as a null pointer and an explicit None as Py_None. Both leave
    // `cfg` null, which selects the production configuration below.
    if (a[1] && a[1] != Py_None) {
      auto c = arg<InstanceOf<ConfigObject>>(kFromFile, 1, a[1]);
      if (!c) return nullptr;
      cfg = *c;
    }
    // Read only after both arguments have been accepted, so a wrong `config` type is reported
    // without opening the file.
    auto creds = read_credentials_file(*path);
    if (!creds) return raise(std::move(creds).error());
    return make(std::move(*creds), cfg ? cfg->snapshot() : config::DirectConfig::production());
  });
}

PyObject* repr(PyObject* s) {
  auto& o = self(s);
  // Detached because the question may wait on a core lock, and the thread holding that lock may
  // itself need the interpreter.
  const bool streaming = detached([&] { return o.stream->is_streaming(); });
  // With a live stream and two configured hosts this gives "StrevoClient(streaming=connected,
  // hosts=2)"; without a stream the first value is "none".
  return text("StrevoClient(streaming=" + std::string(streaming ? "connected" : "none") +
              ", hosts=" + std::to_string(o.config.strevo.hosts.size()) + ")");
}

// --- starts

PyObject* start_streaming(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{"callback"};
  static constexpr MethodDescriptor kD{"start_streaming", "StrevoClient", kParams, 1};
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto& o = self(s);
    constexpr const char* kAlready = "streaming already started -- call stop_streaming() before start_streaming() again";
    auto delivery = make_callback_delivery(a[0]);
    // The connect step moves the delivery out, so it serves a single connection. The callback is
    // also passed as `keep`, and that is where reconnect() later finds it through kept_callback().
    if (!start_live(
            *o.stream, o.settings(), [&](const auto& cs) { return Core::connect(cs, std::move(delivery)); }, kAlready,
            bridge::PyRef::borrow(a[0]))) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* start_streaming_iter(PyObject* s, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& o = self(s);
    constexpr const char* kAlready = "streaming already started -- call stop_streaming() before start_streaming_iter()";
    // No callback is kept beside a pull stream, so reconnect() refuses one with "no callback
    // registered".
    auto it = start_live_iter(*o.stream, o.settings(), kAlready);
    if (!it) return nullptr;
    return new_event_iterator(std::move(*it));
  });
}

// The table lists this function twice, as `stop_streaming` and as `shutdown`.
PyObject* stop_streaming(PyObject* s, PyObject*) {
  return guarded([&]() -> PyObject* {
    // False means that a signal handler raised while the old socket was waited for. The client had
    // already been taken out of the stream by then, so the stop itself is done and only the
    // exception remains to be passed on.
    if (!stop_live(*self(s).stream)) return nullptr;
    Py_RETURN_NONE;
  });
}

// --- subscriptions

// Sends each of `subs` in order, detached from the interpreter from the first to the last (a
// callback on the consumer thread keeps up meanwhile, and no core lock is waited on attached):
// the first failure is raised and the rest is not sent.
template <bool Remove>
PyObject* send_all(StrevoClientObject& o, std::span<const Subscription> subs) {
  // Carries the result out of the detached part, since a Python exception may be set only once the
  // thread is attached again. `started` turns false when no client was live; `sent` holds the
  // result of the latest send.
  struct Outcome {
    bool started = true;
    Result<void> sent;
  };
  Outcome out = detached([&] {
    Outcome r;
    // An empty list never enters the loop: `started` stays true and `sent` keeps its default, so
    // the call returns None even when nothing is streaming.
    for (const auto& sub : subs) {
      // Asked again for each item, so a stop from another thread is noticed between two sends. If
      // it comes after the first of three, the second finds no client and the call raises
      // kNotStarted, although the first was sent.
      const std::shared_ptr<Core> c = o.stream->live();
      if (!c) {
        r.started = false;
        break;
      }
      r.sent = Remove ? c->unsubscribe(sub) : c->subscribe(sub);
      // What was sent before the failure is not taken back, so the caller may be left with part of
      // the list applied.
      if (!r.sent) break;
    }
    return r;
  });
  if (!out.started) {
    PyErr_SetString(PyExc_RuntimeError, kNotStarted);
    return nullptr;
  }
  if (!out.sent) return raise(std::move(out.sent).error());
  Py_RETURN_NONE;
}

template <bool Remove>
PyObject* one(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{"sub"};
  // Being local to the template, each instantiation has its own descriptor, so argument errors
  // name the method that was really called.
  static constexpr MethodDescriptor kD{Remove ? "unsubscribe" : "subscribe", "StrevoClient", kParams, 1};
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto sub = fluent::coerce_subscription(a[0]);
    if (!sub) return nullptr;
    // The span points into `sub`, which lives until send_all() has returned; a single subscription
    // thus takes the same path as a list.
    return send_all<Remove>(self(s), std::span<const Subscription>(&*sub, 1));
  });
}

template <bool Remove>
PyObject* many(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{"subs"};
  static constexpr MethodDescriptor kD{Remove ? "unsubscribe_many" : "subscribe_many", "StrevoClient", kParams, 1};
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    // The whole iterable is converted before anything is sent, so a wrong third item raises with
    // the first two unsent.
    auto subs = fluent::coerce_subscription_list(a[0]);
    if (!subs) return nullptr;
    return send_all<Remove>(self(s), *subs);
  });
}

// --- queries

PyObject* is_streaming(PyObject* s, PyObject*) {
  auto& o = self(s);
  // Asks the stream and not live(), because live() also hands out a client whose loop has ended on
  // its own, which must count as not streaming.
  return PyBool_FromLong(detached([&] { return o.stream->is_streaming(); }));
}

// Runs `f` on the live client while attached, then drops the handle detached. `f` gets a null
// pointer when nothing is live and must have an answer for it; the callers below give False or 0.
template <class F>
PyObject* query(PyObject* s, F f) {
  auto c = self(s).live();
  PyObject* out = f(c.get());
  drop(c);
  return out;
}

PyObject* is_authenticated(PyObject* s, PyObject*) {
  return query(s, [](Core* c) { return PyBool_FromLong(c && c->is_authenticated()); });
}
PyObject* dropped_event_count(PyObject* s, PyObject*) {
  return query(s, [](Core* c) { return PyLong_FromUnsignedLongLong(c ? c->dropped_count() : 0); });
}
PyObject* panic_count(PyObject* s, PyObject*) {
  return query(s, [](Core* c) { return PyLong_FromUnsignedLongLong(c ? c->panic_count() : 0); });
}

PyObject* active_subscriptions(PyObject* s, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto c = self(s).live();
    std::vector<strevo::io_loop::ContractEntry> entries;
    // Copied into a local vector, so the client handle can go before the Python list is built from
    // the entries.
    if (c) entries = c->active_subscriptions();
    drop(c);
    return fluent::contract_subscription_list(entries);
  });
}

PyObject* active_full_subscriptions(PyObject* s, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto c = self(s).live();
    std::vector<strevo::io_loop::FullEntry> entries;
    // Without a live client the vector stays empty and the caller gets an empty list, not an
    // error.
    if (c) entries = c->active_full_subscriptions();
    drop(c);
    return fluent::full_subscription_list(entries);
  });
}

// --- reconnect and drain

PyObject* reconnect(PyObject* s, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& o = self(s);
    // Holds a reference of its own from here on, because stop_live() below lets go of the one kept
    // beside the client, and the callback is still needed for the new start.
    bridge::PyRef cb = kept_callback(*o.stream);
    if (!cb) {
      PyErr_SetString(PyExc_RuntimeError, "no callback registered -- call start_streaming(callback) before reconnect()");
      return nullptr;
    }
    auto c = o.live();
    // Catches a stop that came in from another thread after the callback was read.
    if (!c) {
      PyErr_SetString(PyExc_RuntimeError, kNotStarted);
      return nullptr;
    }
    // Only the presence of a client mattered. Holding the handle longer would keep the old client
    // alive past the stop below.
    drop(c);
    // Three outcomes: an error is raised; a request means the running stream reconnects by itself
    // and only has to be waited for; an empty value means the stream has ended and must be started
    // anew.
    auto asked = detached([&] { return o.stream->ask_reconnect(); });
    if (!asked) return raise(std::move(asked.error()));
    if (*asked) return reconnect_waiting(std::move(**asked), RefusedStyle::Standalone);
    // The stream ended on its own (a give-up): a new one carries what it had stored.
    auto saved = detached([&] { return o.stream->subscriptions(); });
    // Must come after `saved` was read, since the stop takes the old client out of the stream, and
    // before the start, which is refused while a client is still installed.
    if (!stop_live(*o.stream)) return nullptr;
    // The delivery of the earlier start was moved into its connection, so the new one needs
    // another, made from the same callable.
    auto delivery = make_callback_delivery(cb.get());
    // No text for "already streaming" is given: if another thread starts a stream right after the
    // stop above, the core error is raised instead. The callback is handed over as `keep` again,
    // so a later reconnect() finds it.
    if (!start_live(
            *o.stream, quotarch::client::LiveStream::carrying(o.settings(), std::move(saved)),
            [&](const auto& cs) { return Core::connect(cs, std::move(delivery)); }, nullptr, std::move(cb))) {
      return nullptr;
    }
    // Returns None at once when the new connection has no carried entries to wait for.
    return carried_waiting(*o.stream, RefusedStyle::Standalone);
  });
}

PyObject* await_drain(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{"timeout_ms"};
  static constexpr MethodDescriptor kD{"await_drain", "StrevoClient", kParams, 1};
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto ms = read_timeout_ms(a[0]);
    if (!ms) return nullptr;
    auto& o = self(s);
    // The wait is cut into slices, and each asks the stream again for at most that long, so the
    // calling thread is not stuck in one wait for the whole timeout.
    return drain_waiting([&](std::chrono::nanoseconds slice) { return o.stream->await_drain(slice); },
                         drain_timeout(*ms));
  });
}

PyObject* streaming(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 1> kParams{"callback"};
  static constexpr MethodDescriptor kD{"streaming", "StrevoClient", kParams, 1};
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    return new_streaming_session(s, a[0]);
  });
}

PyObject* streaming_iter(PyObject* s, PyObject*) { return new_streaming_iter_session(s); }

PyObject* streaming_async(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return streaming_async_factory(s, false, "StrevoClient", args, nargs, kwnames);
}

PyObject* streaming_async_batches(PyObject* s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Shares its factory with streaming_async(); the trailing true is the only difference between
  // the two calls.
  return streaming_async_factory(s, false, "StrevoClient", args, nargs, kwnames, true);
}

// --- test support

// `_strevo_noop_latencies(client, count, feed, timeout_ms=30000)`: the baseline of the latency
// benchmark. Opens a connection of its own with `client`'s settings and a C++ delivery that only
// records `now - received_at_ns` of each open-interest event (the clock of `time.time_ns()`),
// calls `feed()` to have the events written, waits for `count` of them (or the drops, or the
// timeout), closes the connection and returns `(latencies_ns, dropped)`.
PyObject* noop_latencies(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<std::string_view, 4> kParams{"client", "count", "feed", "timeout_ms"};
  static constexpr MethodDescriptor kD{"_strevo_noop_latencies", "", kParams, 3};
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind(kD, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto client = arg<InstanceOf<StrevoClientObject>>(kD, 0, a[0]);
    if (!client) return nullptr;
    auto count = arg<U64>(kD, 1, a[1]);
    if (!count) return nullptr;
    if (!PyCallable_Check(a[2])) {
      PyErr_SetString(PyExc_TypeError, "_strevo_noop_latencies: feed must be callable");
      return nullptr;
    }
    std::uint64_t timeout_ms = 30000;
    // Both an omitted argument and None keep the 30000 ms default.
    if (a[3] && a[3] != Py_None) {
      auto t = read_timeout_ms(a[3]);
      if (!t) return nullptr;
      timeout_ms = *t;
    }
    // Shared between the consumer thread, which fills it, and the calling thread. The caller
    // watches only `got` while the connection is up and reads `lat` after the consumer thread has
    // been joined.
    struct Record {
      std::vector<std::uint64_t> lat;
      std::atomic<std::uint64_t> got{0};
    };
    auto rec = std::make_shared<Record>();
    // Reserved up front, so that up to `count` recordings cause no reallocation inside the
    // callback, which would show up in the measured times.
    rec->lat.reserve(static_cast<std::size_t>(*count));
    strevo::EventCallback cb = [rec](const strevo::events::StrevoEvent& e) {
      const auto* d = std::get_if<strevo::events::StrevoData>(&e);
      // Events that are not data, and data other than open interest, are neither recorded nor
      // counted towards `count`.
      if (!d) return;
      const auto* oi = std::get_if<strevo::events::OpenInterest>(d);
      if (!oi) return;
      const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
      // An event stamped 1000 and handled at 1450 is recorded as 450 nanoseconds.
      rec->lat.push_back(now - oi->received_at_ns);
      rec->got.fetch_add(1, std::memory_order_release);
    };
    const auto settings = (*client)->settings();
    // Connects directly and not through the client's LiveStream, so a stream the client already
    // has is neither replaced nor a reason for refusal.
    auto r = detached([&] { return Core::connect(settings, std::move(cb)); });
    if (!r) return raise(std::move(r).error());
    // Turned into a shared handle so that drop() can release it on the error path.
    std::shared_ptr<Core> core(std::move(*r));
    // Called only once the connection is up and its callback in place, with the interpreter held,
    // as calling Python code requires.
    bridge::PyRef fed = bridge::PyRef::steal(PyObject_CallNoArgs(a[2]));
    if (!fed) {
      // The exception `feed` raised stays set while the connection is closed, and is what the
      // caller sees.
      drop(core);
      return nullptr;
    }
    const std::uint64_t dropped = detached([&] {
      const auto until = common::deadline_from_now(drain_timeout(timeout_ms));
      // Drops count as well, since a dropped event will never be recorded: with a count of 1000,
      // 990 recorded and 10 dropped end the wait at once and not at the deadline.
      while (rec->got.load(std::memory_order_acquire) + core->dropped_count() < *count &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Read before the reset below, after which there is no client left to ask.
      const std::uint64_t n = core->dropped_count();
      core.reset();  // joins the consumer thread: `lat` is ours from here
      return n;
    });
    // Sized by what was recorded, which is less than `count` after drops or a timeout.
    bridge::PyRef list = bridge::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rec->lat.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < rec->lat.size(); ++i) {
      PyObject* v = PyLong_FromUnsignedLongLong(rec->lat[i]);
      if (!v) return nullptr;
      // Takes over the reference to `v`, so it is not released here. If a later number cannot be
      // made, `list` frees the part filled so far.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    // The O format adds a reference of its own for the tuple, so the one held by `list` can be
    // released on return.
    return Py_BuildValue("(OK)", list.get(), static_cast<unsigned long long>(dropped));
  });
}

// CPython keeps a pointer to this definition for as long as the function object lives, so it must
// have static storage.
PyMethodDef kNoopLatencies{"_strevo_noop_latencies", as_method(&noop_latencies), METH_FASTCALL | METH_KEYWORDS,
                           "_strevo_noop_latencies(client, count, feed, timeout_ms=30000)\n--\n\n"
                           "Receive-to-callback latencies of a C++ no-op delivery on a connection of "
                           "`client`'s settings, fed by `feed()` (benchmark support)."};

// Expands to two table fields, the function and its flags. The flags come last, which lets the
// from_file entry append METH_STATIC to them.
#define QUOTARCH_FAST(f) as_method(&f), METH_FASTCALL | METH_KEYWORDS
#define QUOTARCH_HERE_FAST(f) as_method(&MadeHere<&f>::call), METH_FASTCALL | METH_KEYWORDS
// Gives the function alone, already of the type a no-argument method needs, so each entry writes
// METH_NOARGS itself.
#define QUOTARCH_HERE(f) &MadeHere<&f>::call

// Each method that works on an instance goes through a QUOTARCH_HERE form, and a new one should
// too, or it would use the parent's locks in a forked child. The null entry ends the table.
PyMethodDef kMethods[] = {
    {"from_file", QUOTARCH_FAST(from_file) | METH_STATIC,
     "from_file(path, config=None)\n--\n\nA client with the credentials of a file (line 1 = email, "
     "line 2 = password) and `config`, or the production configuration."},
    {"start_streaming", QUOTARCH_HERE_FAST(start_streaming),
     "start_streaming($self, callback)\n--\n\nConnect and stream every event to `callback(event)` "
     "on the consumer thread. A raising callback is reported through the unraisable hook and "
     "delivery goes on; it is not counted by `panic_count()`."},
    {"start_streaming_iter", QUOTARCH_HERE(start_streaming_iter), METH_NOARGS,
     "start_streaming_iter($self)\n--\n\nConnect in pull mode and return the `EventIterator`."},
    {"is_streaming", QUOTARCH_HERE(is_streaming), METH_NOARGS, "is_streaming($self)\n--\n\nWhether a connection is live: started, not stopped, and not ended on its own."},
    {"is_authenticated", QUOTARCH_HERE(is_authenticated), METH_NOARGS,
     "is_authenticated($self)\n--\n\nWhether the connection is logged in right now."},
    {"active_subscriptions", QUOTARCH_HERE(active_subscriptions), METH_NOARGS,
     "active_subscriptions($self)\n--\n\nThe per-contract subscriptions; [] when not streaming."},
    {"active_full_subscriptions", QUOTARCH_HERE(active_full_subscriptions), METH_NOARGS,
     "active_full_subscriptions($self)\n--\n\nThe full-stream subscriptions; [] when not streaming."},
    {"dropped_event_count", QUOTARCH_HERE(dropped_event_count), METH_NOARGS,
     "dropped_event_count($self)\n--\n\nEvents dropped because the ring was full (this connection)."},
    {"panic_count", QUOTARCH_HERE(panic_count), METH_NOARGS,
     "panic_count($self)\n--\n\nDelivery failures caught by the consumer thread (this connection)."},
    {"subscribe", QUOTARCH_HERE_FAST(one<false>), "subscribe($self, sub)\n--\n\nSubscribe to one `Subscription`."},
    {"subscribe_many", QUOTARCH_HERE_FAST(many<false>),
     "subscribe_many($self, subs)\n--\n\nSubscribe to each of an iterable, in order; the first failure "
     "is raised and the rest is not sent."},
    {"unsubscribe", QUOTARCH_HERE_FAST(one<true>), "unsubscribe($self, sub)\n--\n\nUnsubscribe one `Subscription`."},
    {"unsubscribe_many", QUOTARCH_HERE_FAST(many<true>),
     "unsubscribe_many($self, subs)\n--\n\nUnsubscribe each of an iterable, in order."},
    {"stop_streaming", QUOTARCH_HERE(stop_streaming), METH_NOARGS,
     "stop_streaming($self)\n--\n\nStop streaming and clear the callback. Never fails; a Ctrl-C while it "
     "waits for the old connection's socket raises KeyboardInterrupt once the stop is complete."},
    {"shutdown", QUOTARCH_HERE(stop_streaming), METH_NOARGS, "shutdown($self)\n--\n\nThe same as `stop_streaming()`."},
    {"reconnect", QUOTARCH_HERE(reconnect), METH_NOARGS,
     "reconnect($self)\n--\n\nA new connection with every subscription: the stream logs in again, as "
     "after a lost connection, and sends each stored subscription once; changes made meanwhile are "
     "kept in order. A stream that ended on its own is started again with the registered "
     "callback and what it had stored. Returns once the server has answered each subscription "
     "sent (or the read timeout has passed); those it refused have left `active_subscriptions()` "
     "and are named in a RuntimeError (\"reconnect succeeded but N subscription(s) failed to "
     "restore: ...\"), the connection staying up with the rest."},
    {"await_drain", QUOTARCH_HERE_FAST(await_drain),
     "await_drain($self, timeout_ms)\n--\n\nWait until every stopped connection's threads have "
     "ended; True when they have within the timeout."},
    {"streaming", QUOTARCH_HERE_FAST(streaming),
     "streaming($self, callback)\n--\n\nA `StreamingSession` over this client."},
    {"streaming_async", QUOTARCH_HERE_FAST(streaming_async),
     "streaming_async($self, *, max_queue_depth=..., backpressure=...)\n--\n\nThe asyncio session of "
     "`QuotarchClient.streaming_async`, bound to this client, which opens no historical connection."},
    {"streaming_async_batches", QUOTARCH_HERE_FAST(streaming_async_batches),
     "streaming_async_batches($self, *, max_queue_depth=..., backpressure=...)\n--\n\nThe Arrow batch "
     "session of `QuotarchClient.streaming_async_batches`, bound to this client."},
    {"streaming_iter", QUOTARCH_HERE(streaming_iter), METH_NOARGS,
     "streaming_iter($self)\n--\n\nA `StreamingIterSession` over this client."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(&repr)}, {0, nullptr}};

// CPython takes the part before "--" as the signature shown by help() and inspect. The string is a
// namespace-scope object because the class row keeps its c_str().
const std::string kDoc =
    std::string("StrevoClient(creds, config)\n--\n\n") + class_docs::doc("StrevoClient");

}  // namespace

// Owns `write_fd` from the call on: it is closed here when the process check refuses, and
// afterwards start_live_woken() answers for it on each of its paths, so the caller must not close
// it again.
std::optional<AsyncStart> start_standalone_async(PyObject* client, int write_fd, std::size_t depth,
                                                 strevo::BackpressurePolicy policy) {
  auto& o = self(client);
  if (!o.made_in.check("streaming client")) {
    ::close(write_fd);
    // The refusal returns before any setting is built or the stream is touched; the caller tells
    // it from success by the empty value.
    return std::nullopt;
  }
  constexpr const char* kAlready = "streaming already started -- call stop_streaming() before streaming_async()";
  auto r = start_live_woken(*o.stream, o.settings(), write_fd, depth, policy, kAlready);
  if (!r) return std::nullopt;
  return AsyncStart{std::move(r->first), std::move(r->second)};
}

const ClassRow& StrevoClientObject::catalogue_row() {
  // Built once, on the first call. It holds only pointers to objects with static storage, so the
  // returned reference stays valid.
  static const ClassRow row{.name = "StrevoClient",
                            .module = "quotarch",
                            .doc = kDoc.c_str(),
                            .ctor = &construct,
                            .methods = kMethods,
                            .slots = kSlots};
  return row;
}

void register_strevo_client(Module& m) { add_class<StrevoClientObject>(m); }

void register_strevo_bench_hook(nanobind::module_& m) {
  PyObject* fn = PyCFunction_NewEx(&kNoopLatencies, nullptr, nullptr);
  // Setting the attribute takes a reference of its own, so the one from the creation is released
  // on both paths; on failure `fn` may be null, which Py_XDECREF accepts.
  if (!fn || PyObject_SetAttrString(m.ptr(), kNoopLatencies.ml_name, fn) < 0) {
    Py_XDECREF(fn);
    // Carries the pending Python exception on as a C++ one, so a failed registration is not passed
    // over in silence.
    throw nanobind::python_error();
  }
  Py_DECREF(fn);
}

}  // namespace quotarch::python::streaming
