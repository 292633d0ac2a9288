#pragma once

// The one start, stop and release of a live stream from Python, for both client classes
// (`StrevoClient`, and `QuotarchClient`'s streaming methods): each is a step of the core owner
// of the stream's state (client/live_stream.h), whose releases never wait for a stopped
// stream's threads (the delivery owns its callable).
//
// A start takes its ticket on the calling thread before any thread of it exists (so a stop from
// anywhere wins), then connects, logs in and installs on a thread of its own while the caller
// waits checking signals (connect_waiting): a Ctrl-C is a stop, which ends it. A stop waits
// only for the old socket, checking signals (a Ctrl-C shuts the sockets down and is raised), and
// not at all on one of the stopped stream's own threads. A release waits for nothing.

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/pyref.h"
#include "client/live_stream.h"
#include "errors/exceptions.h"
#include "streaming/connect_wait.h"
#include "streaming/detach.h"
#include "strevo/client/client.h"

namespace quotarch::python::streaming {

using quotarch::client::LiveStream;

// The stop a Ctrl-C during a start makes: the start under way ended, a client installed
// meanwhile shut down with its sockets cut and let go. Waits for nothing; runs detached.
inline void stop_without_waiting(LiveStream& stream) {
  auto taken = stream.stop();
  if (taken.client) taken.client->cut_socket();
}

// Starts `stream` with `settings` through `connect(settings)` (a Result of the new
// unique_ptr<StrevoClient>), keeping `keep` beside the live client. `already`: the
// RuntimeError text of this class's refusal while streaming (nullptr: the core error). True on
// success; false with the exception set. Call attached.
template <class Connect>
bool start_live(LiveStream& stream, strevo::StrevoConnectSettings settings, Connect&& connect, const char* already,
                bridge::PyRef keep = {}) {
  auto refuse = [already](Error e) {
    if (already && LiveStream::is_already_streaming(e)) {
      PyErr_SetString(PyExc_RuntimeError, already);
    } else {
      raise(std::move(e));
    }
    return false;
  };
  auto ticket = detached([&] { return stream.begin_start(); });
  if (!ticket) return refuse(std::move(ticket.error()));
  settings.abort = ticket->abort;
  std::shared_ptr<void> kept;
  if (keep) kept = std::make_shared<bridge::PyRef>(std::move(keep));
  auto r = connect_waiting(
      [&] {
        return stream.start(
            *ticket, [&]() -> Result<std::unique_ptr<strevo::StrevoClient>> { return connect(std::as_const(settings)); },
            kept);
      },
      [&stream] { stop_without_waiting(stream); });
  kept.reset();
  if (!r) return false;
  if (!*r) return refuse(std::move(r->error()));
  return true;
}

// The pull start of both classes: the iterator, or nothing with the exception set.
inline std::optional<strevo::EventIterator> start_live_iter(LiveStream& stream, strevo::StrevoConnectSettings settings,
                                                            const char* already) {
  std::optional<strevo::EventIterator> it;
  const bool ok = start_live(
      stream, std::move(settings),
      [&](const strevo::StrevoConnectSettings& s) -> Result<std::unique_ptr<strevo::StrevoClient>> {
        auto pair = strevo::StrevoClient::connect_iter(s);
        if (!pair) return vexa::unexpected(std::move(pair.error()));
        it.emplace(std::move(pair->second));
        return std::move(pair->first);
      },
      already);
  if (!ok) return std::nullopt;
  return it;
}

// The pull start with a wake descriptor (owned from the call on: closed on every failure) of
// both classes' asyncio sessions: the iterator and the wake handle, or nothing with the
// exception set.
inline std::optional<std::pair<strevo::EventIterator, std::shared_ptr<strevo::wake::WakeFd>>> start_live_woken(
    LiveStream& stream, strevo::StrevoConnectSettings settings, int write_fd, std::size_t depth,
    strevo::BackpressurePolicy policy, const char* already) {
  std::optional<std::pair<strevo::EventIterator, std::shared_ptr<strevo::wake::WakeFd>>> out;
  bool handed = false;
  const bool ok = start_live(
      stream, std::move(settings),
      [&](const strevo::StrevoConnectSettings& s) -> Result<std::unique_ptr<strevo::StrevoClient>> {
        handed = true;
        auto t = strevo::StrevoClient::connect_iter_with_wake_keep_handle_policy(s, write_fd, depth, policy);
        if (!t) return vexa::unexpected(std::move(t.error()));
        out.emplace(std::move(std::get<1>(*t)), std::move(std::get<2>(*t)));
        return std::move(std::get<0>(*t));
      },
      already);
  if (!handed) strevo::wake::close_fd(write_fd);
  if (!ok) return std::nullopt;
  return out;
}

// The stop: the start under way ended, the live client taken out and shut down, its socket
// waited for as a blocking call waits (not on one of its own threads), the callback kept beside
// it let go. Fails only with the exception of a signal handler that raised during the wait (the
// sockets are shut down then): false with it set. Call attached.
inline bool stop_live(LiveStream& stream) {
  auto taken = detached([&] { return stream.stop(); });
  taken.keep.reset();
  auto failure = close_waiting(std::move(taken.client));
  if (!failure) return true;
  failure->raise();
  return false;
}

// The last release of a client object: a stop that waits for nothing (the joins, the socket's
// grace and its cut go to a helper thread of the stopped client).
inline void release_live(LiveStream& stream) {
  detached_if_attached([&] { (void)stream.stop(); });
}

// How a class reports the entries the server refused on a reconnect's new connection: the
// standalone class's RuntimeError, or the unified class's error for Error::PartialReconnect;
// either names each entry.
enum class RefusedStyle { Standalone, Unified };

// The wait of a user's reconnect (both classes), as a blocking call waits: until the new
// connection is logged in, every stored subscription was sent to it and the server has answered
// each (client/live_stream.h), or the stream ended first (its end is raised). The entries the
// server refused have left the stored lists and are raised, named. A Ctrl-C ends the wait, not
// the reconnect. None, or nullptr with the exception set. Call attached.
inline PyObject* reconnect_waiting(LiveStream::Asked asked, RefusedStyle style) {
  Result<bool> served = false;
  std::vector<strevo::io_loop::Refusal> refused;
  auto failure = wait_checking_signals(
      [&](std::chrono::nanoseconds slice) {
        served = asked.client->await_reconnect(asked.request, slice, &refused);
        return !served || *served;
      },
      [] {});
  detached([&] { asked.client.reset(); });
  if (failure) {
    failure->raise();
    return nullptr;
  }
  if (!served) return raise(std::move(served.error()));
  auto partial = LiveStream::refused_on_reconnect(refused);
  if (!partial) Py_RETURN_NONE;
  const auto& failed = partial->get_if<Error::PartialReconnect>()->failed;
  const std::string names = LiveStream::failed_list_text(failed);
  if (style == RefusedStyle::Standalone) {
    const std::string text = "reconnect succeeded but " + std::to_string(failed.size()) +
                             " subscription(s) failed to restore: " + names;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }
  auto spec = to_py_err(std::move(*partial));
  spec.message += ": " + names;
  raise_py_err(spec);
  return nullptr;
}

// The end of a reconnect that started a stream anew (one that had ended on its own): the new
// connection's carried entries are waited for as above. Call attached.
inline PyObject* carried_waiting(LiveStream& stream, RefusedStyle style) {
  auto asked = detached([&] { return stream.carried_request(); });
  if (!asked) Py_RETURN_NONE;
  return reconnect_waiting(std::move(*asked), style);
}

// The callable a callback start kept beside the live client, or nothing. Call attached.
inline bridge::PyRef kept_callback(LiveStream& stream) {
  auto kept = detached([&] { return stream.kept(); });
  if (!kept) return {};
  return bridge::PyRef::borrow(static_cast<bridge::PyRef*>(kept.get())->get());
}

}  // namespace quotarch::python::streaming
