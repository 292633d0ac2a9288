#pragma once

// The connect of a transfer of the HTTPS library, from its name look-up (or its first socket) to
// the end of its TLS handshake (the TLS context made, the roots loaded, the handshake's steps),
// as one fork-gate section (common/fork_gate.h). The library's handshake waits on the socket inside its own
// calls, so the section cannot be cut finer: a fork waits for it at most the transfer's connect
// time-out. A reused connection opens none.
//
//   QuietConnect quiet;
//   quiet.install(easy);        // before each perform: the callbacks point at `quiet`
//   curl_easy_perform(easy);
//   quiet.done();               // after it: closes the section of a connect that failed
//
// Both callbacks run on the thread of the perform, which opens and closes the section.

#include <curl/curl.h>

#include <optional>

#include "common/fork_gate.h"

namespace quotarch::common {

class QuietConnect {
 public:
  CURLcode install(CURL* easy) {
    CURLcode rc =
        curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &QuietConnect::on_resolve);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this);
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &QuietConnect::on_socket);
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &QuietConnect::on_connected);
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    return rc;
  }
  void done() noexcept { open_.reset(); }

 private:
  // A name look-up takes the C library resolver's global lock (on the library's own resolver
  // thread), which a child forked meanwhile would find held for ever: the section opens before
  // the look-up starts, and the connect's first socket finds it open.
  static int on_resolve(void*, void*, void* self) {
    auto& open = static_cast<QuietConnect*>(self)->open_;
    if (!open) open.emplace();
    return 0;
  }
  static int on_socket(void* self, curl_socket_t, curlsocktype) {
    auto& open = static_cast<QuietConnect*>(self)->open_;
    if (!open) open.emplace();  // one for every address the connect tries
    return CURL_SOCKOPT_OK;
  }
  static int on_connected(void* self, char*, char*, int, int) {
    static_cast<QuietConnect*>(self)->open_.reset();
    return CURL_PREREQFUNC_OK;
  }

  std::optional<ForkQuiet> open_;
};

}  // namespace quotarch::common
