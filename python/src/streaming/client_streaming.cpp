// The streaming methods of `QuotarchClient`: callback and pull starts, stop, reconnect,
// subscriptions, counters, the drain wait, tiers and the session id. Every core call runs
// detached (a core start tears a refused client down, and a last handle's drop joins threads
// whose consumer may wait for the interpreter); checks, installs and raises run attached. A
// start waits as a blocking call does, and a Ctrl-C during it stops streaming, which ends it.
#include "streaming/client_streaming.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/blocking.h"
#include "client/client_object.h"
#include "errors/exceptions.h"
#include "module/catalogue.h"
#include "streaming/connect_wait.h"
#include "streaming/delivery.h"
#include "streaming/detach.h"
#include "streaming/live.h"
#include "streaming/event_iterator.h"
#include "streaming/async_session.h"
#include "streaming/fluent.h"
#include "streaming/sync_sessions.h"

namespace quotarch::python::streaming {
namespace {

using CoreClient = quotarch::client::QuotarchClient;
using strevo::protocol::FullStreamKind;
using strevo::protocol::Subscription;
using strevo::protocol::SubscriptionKind;

// The receiver (args[0]) and the call's own arguments, bound against `d`.
struct Call {
  // Null until `bind_call` has accepted the arguments, so a body reads it only after that call has
  // returned true. It owns nothing: the caller of the method keeps its arguments alive while the
  // method runs.
  QuotarchClientObject* self = nullptr;
  // One slot is enough because each descriptor paired with a `Call` names at most one parameter.
  // `bind` gets the bare array, so a method with a second parameter needs it made larger first.
  // For the methods bound with `kNone` the slot stays null.
  PyObject* a[1] = {nullptr};
};

// Splits a vectorcall into the client and its own arguments. The arguments are bound before the
// receiver is looked at, so where both are wrong the argument error is the one raised. Callers
// answer false with nullptr and so rely on the exception being set.
bool bind_call(const MethodDescriptor& d, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Call& c) {
  const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  // Steps over the receiver by moving the pointer and the count together, which keeps the keyword
  // values, stored right after the positional ones, where `bind` expects them. With the client and
  // one callback, nargs is 2 and `bind` sees args + 1 and 1. With nargs 0 nothing is stepped over:
  // nargs - 1 is unsigned and would wrap to a huge count.
  if (!bind(d, nargs > 0 ? args + 1 : args, nargs > 0 ? nargs - 1 : 0, kwnames, c.a)) return false;
  c.self = client_receiver(nargs > 0 ? args[0] : nullptr);
  return c.self != nullptr;
}

// Defines the parameter array and the descriptor `k_<name>`, then opens the function, so the
// braces after a use are the method's body. The name given is also the Python name, in the
// descriptor and later in the table. The array is a namespace constant because the descriptor goes
// on referring to it. The first PyObject* is left unnamed: the client arrives as args[0].
#define QUOTARCH_METHOD(name, params, required)                                           \
  constexpr std::array<std::string_view, params.size()> k_##name##_params = params;       \
  constexpr MethodDescriptor k_##name{#name, "QuotarchClient", k_##name##_params, required}; \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)

constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 1> kCallbackParam{"callback"};
constexpr std::array<std::string_view, 1> kSubParam{"sub"};
constexpr std::array<std::string_view, 1> kSubsParam{"subs"};
constexpr std::array<std::string_view, 1> kTimeoutParam{"timeout_ms"};

// Turns the outcome of a core call into a Python return value. Run it attached, after the detached
// part has returned. It takes the result by value so that the error can be moved out into the
// exception.
PyObject* none_or_raise(Result<void> r) {
  if (!r) return raise(std::move(r).error());
  Py_RETURN_NONE;
}

// Returns a copy of the pointer, not a reference to the member: the call then holds its own share
// of the core client while it is detached and other Python threads run.
std::shared_ptr<CoreClient> core(const Call& c) { return c.self->inner; }

// Handed to `start_live` as the refusal text only when a callback start meets a live callback
// stream.
constexpr const char* kAlready = "streaming already started -- call stop_streaming() before start_streaming() again";

// A start of the client's stream through the one Python start (streaming/live.h). A callback
// start that finds a callback stream live refuses with the Python text; a pull stream live is
// the core refusal.
// `carried`: what a stream that ended on its own had stored, for the new connection.
template <class Connect>
bool start_client(const std::shared_ptr<CoreClient>& client, Connect&& connect, bridge::PyRef keep = {},
                  LiveStream::Subscriptions carried = {}) {
  // Worked out before `keep` is moved away below. It selects only the wording of a refusal;
  // whether to refuse is left to `start_live`. A second `start_streaming` finds the first callback
  // and gets `kAlready`; over a pull stream `kept_callback` comes back empty, nullptr is passed
  // and the core's own text stands.
  const bool callback_live = keep && kept_callback(client->stream());
  // A plain start carries an empty set of subscriptions; `reconnect` passes the ones it read from
  // the ended stream. `keep` is the reference that `kept_callback` finds later, so a start without
  // it leaves `reconnect` nothing to work with.
  return start_live(client->stream(), LiveStream::carrying(client->stream_settings(), std::move(carried)),
                    std::forward<Connect>(connect), callback_live ? kAlready : nullptr, std::move(keep));
}

// Wraps the callable in a delivery for the consumer and also hands the callable itself to the
// stream as `keep`, which is what lets a later `reconnect` build a second delivery for it.
QUOTARCH_METHOD(start_streaming, kCallbackParam, 1) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_start_streaming, args, nargsf, kwnames, c)) return nullptr;
    PyObject* callback = c.a[0];
    // Built here, while attached, because it takes hold of a Python object; the connect below only
    // moves it.
    auto delivery = make_callback_delivery(callback);
    auto client = core(c);
    // The connect captures `delivery` by reference and moves it out, so it can be run only once.
    // On false the exception is already set, and returning nullptr passes it on.
    if (!start_client(
            client,
            [&](const strevo::StrevoConnectSettings& s) { return strevo::StrevoClient::connect(s, std::move(delivery)); },
            bridge::PyRef::borrow(callback))) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

QUOTARCH_METHOD(stop_streaming, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_stop_streaming, args, nargsf, kwnames, c)) return nullptr;
    // False means an exception is pending, for example the KeyboardInterrupt of a Ctrl-C during
    // the wait for the old socket. It has to go out as nullptr, since returning None with an
    // exception set is an error in the interpreter.
    if (!c.self->stop_streaming()) return nullptr;
    Py_RETURN_NONE;
  });
}

QUOTARCH_METHOD(is_streaming, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_is_streaming, args, nargsf, kwnames, c)) return nullptr;
    return PyBool_FromLong(c.self->inner->is_streaming());
  });
}

// Takes one of two paths: a stream that can log in again is asked to and its answer awaited, while
// one that has ended is stopped and replaced by a new stream with the same callable and
// subscriptions.
QUOTARCH_METHOD(reconnect, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_reconnect, args, nargsf, kwnames, c)) return nullptr;
    auto client = core(c);
    // A reference of this call's own, taken before anything is stopped: the stop on the second
    // path clears the registered callback, and the callable must outlive that to be installed
    // again.
    bridge::PyRef callback = kept_callback(client->stream());
    if (!callback) {
      PyErr_SetString(PyExc_RuntimeError,
                      "no callback registered -- call start_streaming(callback) before reconnect()");
      return nullptr;
    }
    // Has three outcomes: an error, which is raised; a value, meaning the stream is logging in
    // again and can be waited on; or success with no value, meaning there is no running stream to
    // ask and the code goes on to start a new one.
    auto asked = detached([&] { return client->begin_reconnect(); });
    if (!asked) return raise(std::move(asked.error()));
    if (*asked) return reconnect_waiting(std::move(**asked), RefusedStyle::Unified);
    // The stream ended on its own: a new one carries what it had stored. The delivery owns its
    // callable, so the old consumer is not waited for.
    auto saved = detached([&] { return client->stream().subscriptions(); });
    // Comes after the subscriptions were read and the callable was secured, since the old stream
    // is given up here. If the stop raises, for example on Ctrl-C, no new stream is started.
    if (!c.self->stop_streaming()) return nullptr;
    // Kept as a statement of its own ahead of the start: `callback` is moved into the call below,
    // so its pointer has to be read before that.
    auto delivery = make_callback_delivery(callback.get());
    // The stop may have let other Python threads run, so a callback stream started meanwhile by
    // one of them refuses this start with `kAlready`, just as in `start_streaming`.
    if (!start_client(
            client,
            [&](const strevo::StrevoConnectSettings& s) { return strevo::StrevoClient::connect(s, std::move(delivery)); },
            std::move(callback), std::move(saved))) {
      return nullptr;
    }
    // The new connection is already up here, so an error from this wait reports refused
    // subscriptions and does not mean that the start failed.
    return carried_waiting(client->stream(), RefusedStyle::Unified);
  });
}

// Shared body of `subscribe` and `unsubscribe`. `Remove` picks the core call, and `d` is the
// calling method's own descriptor, so that binding errors name the method the user called.
template <bool Remove>
PyObject* one_subscription(const MethodDescriptor& d, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(d, args, nargsf, kwnames, c)) return nullptr;
    // Reads the Python object while attached and yields a C++ value, so the core call below needs
    // nothing from the interpreter.
    auto sub = fluent::coerce_subscription(c.a[0]);
    if (!sub) return nullptr;
    auto client = core(c);
    // The inner call finishes and the thread is attached again before `none_or_raise` runs, which
    // it needs in order to set an exception.
    return none_or_raise(
        detached([&] { return Remove ? client->unsubscribe(*sub) : client->subscribe(*sub); }));
  });
}

// The bulk form of `one_subscription`, with the same split between attached conversion and
// detached core call.
template <bool Remove>
PyObject* many_subscriptions(const MethodDescriptor& d, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(d, args, nargsf, kwnames, c)) return nullptr;
    // The whole iterable is converted before the core sees any of it. With three items of which
    // the third is not a subscription, this fails and nothing is sent; if the core refuses the
    // third instead, the first two stay subscribed.
    auto subs = fluent::coerce_subscription_list(c.a[0]);
    if (!subs) return nullptr;
    auto client = core(c);
    return none_or_raise(
        detached([&] { return Remove ? client->unsubscribe_many(*subs) : client->subscribe_many(*subs); }));
  });
}

QUOTARCH_METHOD(subscribe, kSubParam, 1) { return one_subscription<false>(k_subscribe, args, nargsf, kwnames); }
QUOTARCH_METHOD(unsubscribe, kSubParam, 1) { return one_subscription<true>(k_unsubscribe, args, nargsf, kwnames); }
QUOTARCH_METHOD(subscribe_many, kSubsParam, 1) {
  return many_subscriptions<false>(k_subscribe_many, args, nargsf, kwnames);
}
QUOTARCH_METHOD(unsubscribe_many, kSubsParam, 1) {
  return many_subscriptions<true>(k_unsubscribe_many, args, nargsf, kwnames);
}

// Takes the snapshot detached, as C++ values, and builds the Python list from it once attached, so
// later subscribes do not change a list already returned.
QUOTARCH_METHOD(active_subscriptions, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_active_subscriptions, args, nargsf, kwnames, c)) return nullptr;
    auto client = core(c);
    auto r = detached([&] { return client->active_subscriptions(); });
    if (!r) return raise(std::move(r).error());
    return fluent::contract_subscription_list(*r);
  });
}

// Same steps as `active_subscriptions`, but over the full-stream subscriptions, which have a list
// builder of their own.
QUOTARCH_METHOD(active_full_subscriptions, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_active_full_subscriptions, args, nargsf, kwnames, c)) return nullptr;
    auto client = core(c);
    auto r = detached([&] { return client->active_full_subscriptions(); });
    if (!r) return raise(std::move(r).error());
    return fluent::full_subscription_list(*r);
  });
}

QUOTARCH_METHOD(dropped_event_count, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_dropped_event_count, args, nargsf, kwnames, c)) return nullptr;
    auto client = core(c);
    // The argument is evaluated first, so the count is read detached and the Python int is made
    // after the thread has attached again.
    return PyLong_FromUnsignedLongLong(detached([&] { return client->dropped_event_count(); }));
  });
}

QUOTARCH_METHOD(panic_count, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_panic_count, args, nargsf, kwnames, c)) return nullptr;
    auto client = core(c);
    return PyLong_FromUnsignedLongLong(detached([&] { return client->panic_count(); }));
  });
}

QUOTARCH_METHOD(await_drain, kTimeoutParam, 1) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_await_drain, args, nargsf, kwnames, c)) return nullptr;
    auto ms = read_timeout_ms(c.a[0]);
    if (!ms) return nullptr;
    auto client = core(c);
    // The core wait is handed over as a function of a slice, so that signals are checked between
    // slices. With slices of 20 ms, a timeout of 50 waits 20, 20 and then the 10 left, and returns
    // False if the drain is still not over. A timeout of 0 asks once without waiting.
    return drain_waiting([&](std::chrono::nanoseconds slice) { return client->await_drain(slice); },
                         drain_timeout(*ms));
  });
}

// Registers no callback, so `reconnect` on a stream started this way raises RuntimeError.
QUOTARCH_METHOD(start_streaming_iter, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_start_streaming_iter, args, nargsf, kwnames, c)) return nullptr;
    auto client = core(c);
    auto it = start_live_iter(client->stream(), client->stream_settings(), nullptr);
    if (!it) return nullptr;
    return new_event_iterator(std::move(*it));
  });
}

QUOTARCH_METHOD(subscription_info, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_subscription_info, args, nargsf, kwnames, c)) return nullptr;
    const auto labels = c.self->inner->subscription_info();
    // The order must match that of `labels`, since the two are paired by index alone.
    constexpr const char* kNames[] = {"stock", "options", "indices", "interest_rate"};
    // The list starts with four empty slots, and each pass of the loop fills one.
    PyObject* out = PyList_New(4);
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < 4; ++i) {
      PyObject* name = PyUnicode_FromString(kNames[i]);
      PyObject* label = PyUnicode_FromStringAndSize(labels[i].data(), static_cast<Py_ssize_t>(labels[i].size()));
      // PyTuple_Pack takes references of its own, so the two strings are released below whether or
      // not the tuple was made. If either string failed, no tuple is tried and the error shows as
      // a null `t`.
      PyObject* t = name && label ? PyTuple_Pack(2, name, label) : nullptr;
      Py_XDECREF(name);
      Py_XDECREF(label);
      // Dropping the list also releases the tuples already placed in it; slots still empty are
      // allowed at that point.
      if (!t) {
        Py_DECREF(out);
        return nullptr;
      }
      // Hands the reference to the list, so `t` must not be released afterwards.
      PyList_SET_ITEM(out, i, t);
    }
    return out;
  });
}

QUOTARCH_METHOD(session_uuid, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_session_uuid, args, nargsf, kwnames, c)) return nullptr;
    // Held in a local for the whole blocking wait, so the client stays alive until the request
    // made from it has finished.
    std::shared_ptr<CoreClient> client = core(c);
    auto r = bridge::run_blocking(client->session_uuid());
    // This error comes from the blocking bridge and sets its own exception, unlike the core
    // results above, which go through the free function `raise`.
    if (!r) {
      r.error().raise();
      return nullptr;
    }
    return PyUnicode_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size()));
  });
}

QUOTARCH_METHOD(streaming, kCallbackParam, 1) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_streaming, args, nargsf, kwnames, c)) return nullptr;
    // The session gets the Python client object, not the core client; `bind_call` has already
    // checked that args[0] is one.
    return new_streaming_session(args[0], c.a[0]);
  });
}

// Written without QUOTARCH_METHOD because its options are bound by `streaming_async_factory`,
// which the caller's remaining arguments are passed on to. Only the receiver is checked here.
PyObject* streaming_async(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if (!client_receiver(nargs > 0 ? args[0] : nullptr)) return nullptr;
  // Keyword values stay in place when the receiver is stepped over. For
  // `client.streaming_async(max_queue_depth=64)` nargs is 1 and args[1] holds 64, so the factory
  // gets a pointer to the 64, a positional count of 0 and the names.
  return streaming_async_factory(args[0], true, "QuotarchClient", args + 1, static_cast<Py_ssize_t>(nargs - 1),
                                 kwnames);
}

// Differs from `streaming_async` only in the last argument to the factory, which asks for record
// batches in place of lists of events.
PyObject* streaming_async_batches(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if (!client_receiver(nargs > 0 ? args[0] : nullptr)) return nullptr;
  return streaming_async_factory(args[0], true, "QuotarchClient", args + 1, static_cast<Py_ssize_t>(nargs - 1),
                                 kwnames, true);
}

QUOTARCH_METHOD(streaming_iter, kNone, 0) {
  return guarded([&]() -> PyObject* {
    Call c;
    if (!bind_call(k_streaming_iter, args, nargsf, kwnames, c)) return nullptr;
    return new_streaming_iter_session(args[0]);
  });
}

// The flags must match the signature that QUOTARCH_METHOD writes, because `as_method` hides the
// real function type from the table. The expansion ends in a comma, so entries follow one another
// without one.
#define QUOTARCH_DEF(name, doc) {#name, as_method(&name), METH_FASTCALL | METH_KEYWORDS, doc},

// Static because the interpreter keeps pointing at these entries for as long as the methods exist.
// In each text the first line up to `--` is the signature, which CPython splits off for `inspect`
// and `help`, so that layout has to be kept. The null entry marks the end.
PyMethodDef kMethods[] = {
    QUOTARCH_DEF(start_streaming,
                 "start_streaming($self, callback)\n--\n\n"
                 "Start streaming and register `callback` for incoming events.\n\n"
                 "The consumer thread attaches to the interpreter to call `callback(event)` for every "
                 "typed event (`Quote`, `Trade`, `Ohlcvc`, `OpenInterest`, `LoginSuccess`, "
                 "`ContractAssigned`, `ReqResponse`, `MarketOpen`, `MarketClose`, `ServerError`, "
                 "`Disconnected`, `Reconnecting`, `Reconnected`, `Error`, `UnknownFrame`, `Connected`, "
                 "`Ping`, `ReconnectedServer`, `Restart`, `UnknownControl`); dispatch with "
                 "`match event: case Quote(): ...`. The callable takes exactly one positional "
                 "argument; each call is guarded, so a failure of the callback cannot escape. "
                 "Truncated or unrecognised frames are filtered before the callback and counted on "
                 "the metric `quotarch.strevo.decode_failures`. The reader thread never blocks on "
                 "user code: when the callback falls behind, events that do not fit the ring are "
                 "dropped and counted by `dropped_event_count()`. Exceptions raised inside the "
                 "callback are reported through the interpreter's unraisable hook and delivery goes "
                 "on; they are not counted by `panic_count()`.")
    QUOTARCH_DEF(stop_streaming,
                 "stop_streaming($self)\n--\n\n"
                 "Stop streaming, keeping the historical client usable, and clear the registered "
                 "callback. To resume, call `start_streaming(callback)` again with a freshly bound "
                 "callable; `reconnect()` fails because no callback is held (the explicit-handoff "
                 "model). A Ctrl-C while it waits for the old connection's socket raises "
                 "KeyboardInterrupt once the stop is complete.")
    QUOTARCH_DEF(is_streaming, "is_streaming($self)\n--\n\nWhether the streaming connection is active.")
    QUOTARCH_DEF(reconnect,
                 "reconnect($self)\n--\n\n"
                 "Reconnect streaming with the installed callback: the stream logs in again, as after "
                 "a lost connection, and sends every stored subscription to the new connection once; "
                 "subscribes and unsubscribes made meanwhile are kept in order. A stream that ended "
                 "on its own is started again carrying what it had stored. Returns once the server "
                 "has answered each subscription sent (or the read timeout has passed); those it "
                 "refused have left `active_subscriptions()` and are named in a VantrelError "
                 "(\"partial reconnect: N subscription(s) failed to restore: ...\"), the connection "
                 "staying up with the rest. Requires a prior "
                 "`start_streaming(callback)`; raises RuntimeError if no callback is registered. "
                 "`stop_streaming()` and `shutdown()` clear the callback, so after them "
                 "`start_streaming(callback)` must be called with a freshly bound callable: the "
                 "callable and what it captured are released at the boundary the user observes.")
    QUOTARCH_DEF(subscribe,
                 "subscribe($self, sub)\n--\n\n"
                 "Polymorphic subscribe, the primary fluent entry point. Accepts the `Subscription` "
                 "returned by `Contract.quote()`, `Contract.trade()`, `Contract.open_interest()` "
                 "(per-contract scope) or by `SecType.OPTION.full_trades()`, "
                 "`SecType.OPTION.full_open_interest()` (full-stream scope).\n\n"
                 "    client.subscribe(Contract.stock(\"AAPL\").quote())\n"
                 "    client.subscribe(Contract.option(\"SPY\", expiration=\"20260620\", strike=\"550\", "
                 "right=\"C\").trade())\n"
                 "    client.subscribe(SecType.OPTION.full_trades())")
    QUOTARCH_DEF(unsubscribe,
                 "unsubscribe($self, sub)\n--\n\nPolymorphic unsubscribe — fluent counterpart to "
                 "`subscribe(sub)`.")
    QUOTARCH_DEF(subscribe_many,
                 "subscribe_many($self, subs)\n--\n\n"
                 "Bulk-subscribe a list / iterable of `Subscription` values. Stops at the first error "
                 "and raises it; subscriptions made before it are not rolled back (the streaming "
                 "protocol has no batched transaction).")
    QUOTARCH_DEF(unsubscribe_many,
                 "unsubscribe_many($self, subs)\n--\n\nBulk-unsubscribe a list / iterable of "
                 "`Subscription` values.")
    QUOTARCH_DEF(active_subscriptions,
                 "active_subscriptions($self)\n--\n\nGet a snapshot of currently active subscriptions.")
    QUOTARCH_DEF(dropped_event_count,
                 "dropped_event_count($self)\n--\n\n"
                 "The cumulative count of streaming events the reader could not publish because the "
                 "consumer fell behind and the ring was full. The counter lives on the live streaming "
                 "client: `reconnect()` rebuilds it and the count starts again at zero (take a "
                 "snapshot before reconnecting to add up across sessions). It is 0 before "
                 "`start_streaming` and after `stop_streaming`; poll it periodically and log any "
                 "growth within one streaming session.")
    QUOTARCH_DEF(await_drain,
                 "await_drain($self, timeout_ms)\n--\n\n"
                 "Block until the previous streaming session's consumer thread has finished firing "
                 "the registered callback. Returns true if the drain completed within the timeout, "
                 "false otherwise.")
    QUOTARCH_DEF(panic_count,
                 "panic_count($self)\n--\n\nDelivery failures caught by the live streaming client's "
                 "consumer thread (0 when nothing is streaming).")
    QUOTARCH_DEF(session_uuid,
                 "session_uuid($self)\n--\n\nThe session id of the historical login, as it stands now "
                 "(a session refresh replaces it).")
    QUOTARCH_DEF(subscription_info,
                 "subscription_info($self)\n--\n\nThe account's subscription tiers as four "
                 "(asset class, tier) pairs: stock, options, indices, interest_rate.")
    QUOTARCH_DEF(active_full_subscriptions,
                 "active_full_subscriptions($self)\n--\n\nA snapshot of the active full-stream "
                 "subscriptions.")
    QUOTARCH_DEF(start_streaming_iter,
                 "start_streaming_iter($self)\n--\n\nStart streaming in pull mode and return the "
                 "`EventIterator` over its queue (bound to the calling thread). `stop_streaming()` "
                 "stops it; closing the iterator does not.")
    QUOTARCH_DEF(streaming,
                 "streaming($self, callback)\n--\n\nA `StreamingSession`: `with client.streaming(cb):` "
                 "streams to `cb` inside the block.")
    QUOTARCH_DEF(streaming_async,
                 "streaming_async($self, *, max_queue_depth=..., backpressure=...)\n--\n\n"
                 "Opens streaming in pull mode with an asyncio descriptor wake-up and returns the "
                 "`StreamingAsyncSession` that drives it::\n\n"
                 "    async with client.streaming_async() as session:\n"
                 "        await session.subscribe(Contract.stock(\"QQQ\").quote())\n"
                 "        async for batch in session:\n"
                 "            for ev in batch:\n"
                 "                ...\n\n"
                 "Three ways to consume: a callback on the consumer thread (`start_streaming`), a "
                 "blocking iterator (`start_streaming_iter`), or asyncio here, with one wake per "
                 "coalesced burst and no cost while quiet. `max_queue_depth` (default 4096) is a power "
                 "of two not below 64; `backpressure` (default `BackpressurePolicy.Block`) preserves "
                 "every event at the cost of upstream pressure. Leaving the block removes the reader, "
                 "closes the read end, stops streaming and waits up to 5000 ms (a warning, not an "
                 "exception, on time-out).")
    QUOTARCH_DEF(streaming_async_batches,
                 "streaming_async_batches($self, *, max_queue_depth=..., backpressure=...)\n--\n\n"
                 "As `streaming_async`, yielding one `pyarrow.RecordBatch` of the data events per "
                 "wake-up (a `StreamingAsyncBatchesSession`).")
    QUOTARCH_DEF(streaming_iter,
                 "streaming_iter($self)\n--\n\nA `StreamingIterSession`: `with client.streaming_iter() as "
                 "it:` pulls events inside the block.")
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Takes over `write_fd` from the moment it is called. A wrong receiver closes it here; after that
// it belongs to `start_live_woken`, which is why the second failure path leaves it alone. The
// caller must not close it in either case.
std::optional<AsyncStart> start_unified_async(PyObject* client, int write_fd, std::size_t depth,
                                              strevo::BackpressurePolicy policy) {
  QuotarchClientObject* self = client_receiver(client);
  if (!self) {
    ::close(write_fd);
    return std::nullopt;
  }
  // A share of its own, so the core client lasts through the start even though the thread may be
  // detached meanwhile.
  std::shared_ptr<CoreClient> core_client = self->inner;
  auto r = start_live_woken(core_client->stream(), core_client->stream_settings(), write_fd, depth, policy, nullptr);
  if (!r) return std::nullopt;
  return AsyncStart{std::move(r->first), std::move(r->second)};
}

// An empty result means the exception is set, so callers return nullptr at once.
std::optional<std::uint64_t> read_timeout_ms(PyObject* obj) { return arg<U64>("timeout_ms", obj); }

// Converts without overflow: 1500 becomes 1,500,000,000 ns, while a count too large for the
// nanosecond clock becomes the largest duration, which the wait treats as having no end.
std::chrono::nanoseconds drain_timeout(std::uint64_t ms) {
  // With a 64-bit count this is 9,223,372,036,854 ms, about 292 years. The comparison below
  // includes the limit itself, so each value that reaches the conversion fits once multiplied by
  // 1,000,000.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000);
  if (ms >= kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(ms);
}

// Hands the whole table over at once, so a new method needs only its function and an entry in
// `kMethods`.
bool install_streaming_methods(PyObject* type) { return install_instance_methods(type, kMethods); }

}  // namespace quotarch::python::streaming
