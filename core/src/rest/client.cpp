#include "rest/client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "auth/galdor/login.h"
#include "auth/known_secrets.h"
#include "common/quiet_connect.h"
#include "common/tls_refusal.h"
#include "error/text.h"
#include "observability/log.h"
#include "rest/csv.h"
#include "runtime/task.h"

namespace quotarch::rest::client {

namespace log = observability::log;
using quotarch::error::cat;

namespace detail {

// Idle curl handles of one client. A handle keeps its connection cache across transfers, so
// taking a handle back out reuses its open connections.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    SigpipeBlock guard;  // closing a TLS connection writes to it
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Every transfer sets all the options it uses, so a handle keeps its last ones meanwhile; only
  // the error buffer, which belongs to the finished transfer, is taken away.
  void give_back(CURL* h) noexcept {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    std::lock_guard lock(mu_);
    try {
      idle_.push_back(h);
    } catch (...) {
      curl_easy_cleanup(h);
    }
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace detail

namespace {

constexpr std::size_t kReserveAtLeast = 65536;
constexpr std::size_t kErrorBodyChars = error::kErrorTextChars;
// Four bytes per scalar value at most: always enough for the first 4,096 of them, with room for
// the end that the screen keeps back of a body it sees cut.
constexpr std::size_t kErrorBodyBytes = 5 * kErrorBodyChars;

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One GET: shared by the request and the blocking job that runs it, so a dropped request
// leaves the job to stop at its next progress call and free the buffer.
struct Transfer {
  std::string url;
  std::uint64_t cap = 0;
  std::atomic<bool> abandoned{false};

  CURL* easy = nullptr;
  CURLcode code = CURLE_OK;
  long status = 0;      // of the final answer, once its headers are complete
  bool success = false;  // status in 200..299
  bool error_body_full = false;
  bool out_of_memory = false;
  std::optional<RestError> refusal;
  common::pages::Text body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  common::QuietConnect quiet;  // the connect: a fork-gate section

  static size_t on_header(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Transfer*>(self_);
    const std::string_view line(data, size * n);
    if (line != "\r\n" && line != "\n") return size * n;
    long status = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;  // interim: the final answer follows
    self->status = status;
    self->success = is_success_status(status);
    if (!self->success) return size * n;
    curl_off_t declared = -1;
    curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > self->cap) {
      self->refusal = RestError::BodyTooLarge{static_cast<std::uint64_t>(declared), self->cap};
      return 0;  // ends the transfer before any body byte is read
    }
    try {
      self->body.reserve(std::max<std::size_t>(declared > 0 ? static_cast<std::size_t>(declared) : 0,
                                               kReserveAtLeast));
    } catch (const std::bad_alloc&) {
      self->out_of_memory = true;
      return 0;
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Transfer*>(self_);
    const std::size_t len = size * n;
    if (!self->success) {
      // An error answer: keep what the message can show, then stop reading.
      const std::size_t room = kErrorBodyBytes - self->body.size();
      self->body.append(data, std::min(room, len));
      if (self->body.size() < kErrorBodyBytes) return len;
      self->error_body_full = true;
      return 0;
    }
    const std::uint64_t have = self->body.size();
    const std::uint64_t total =
        have > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                               : have + len;
    if (total > self->cap) {
      self->refusal = RestError::BodyTooLarge{total, self->cap};
      return 0;
    }
    try {
      self->body.append(data, len);
    } catch (const std::bad_alloc&) {
      self->out_of_memory = true;
      return 0;
    }
    return len;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->abandoned.load(std::memory_order_relaxed) ? 1 : 0;
  }

  // Each new connection's TLS context (an https base URL), before its handshake.
  static CURLcode on_tls_context(CURL*, void* ctx, void*) {
    common::tls_refusal::refuse_renegotiation(static_cast<SSL_CTX*>(ctx));
    return CURLE_OK;
  }

  // Runs on the blocking pool.
  void run(detail::HandlePool& pool) {
    SigpipeBlock guard;
    easy = pool.take();
    if (easy == nullptr) {
      code = CURLE_OUT_OF_MEMORY;
      return;
    }
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(RestClient::kConnectTimeout).count()));
    set(CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(RestClient::kRequestTimeout).count()));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_tls_context);
    // The same trust door as the login's (an https base URL).
    const char* ca_file = std::getenv(std::string(auth::galdor::kCaFileVariable).c_str());
    if (ca_file != nullptr && *ca_file != '\0') set(CURLOPT_CAINFO, ca_file);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_ERRORBUFFER, error_buffer.data());
    if (rc == CURLE_OK) rc = quiet.install(easy);
    code = rc == CURLE_OK ? curl_easy_perform(easy) : rc;
    quiet.done();
    pool.give_back(easy);
    easy = nullptr;
  }

  // The error buffer is screened: it may quote what the peer sent (a certificate's names).
  quotarch::error::Message curl_message() const {
    if (error_buffer[0] == '\0') return quotarch::error::ours(curl_easy_strerror(code));
    return {quotarch::error::ours(curl_easy_strerror(code)), ": ",
            auth::known_secrets::screened(error_buffer.data(), false)};
  }
};

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// [("symbol", "SPY"), ("format", "csv")]
std::string render_pairs(std::span<const QueryPair> pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append("(");
    quotarch::error::append_quoted(out, pairs[i].first);
    out.append(", ");
    quotarch::error::append_quoted(out, pairs[i].second);
    out.append(")");
  }
  out.append("]");
  return out;
}

}  // namespace

SigpipeBlock::SigpipeBlock() noexcept {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  if (was_blocked_) return;
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

std::string form_query(std::span<const QueryPair> query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, key);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, cat("invalid utf-8 sequence of 1 bytes from index ", i)};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Fault{i, cat("incomplete utf-8 byte sequence from index ", i)};
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Fault{i, cat("invalid utf-8 sequence of ", k, " bytes from index ", i)};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::optional<std::string> utf8_fault(std::string_view bytes) noexcept {
  auto fault = find_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  return std::move(fault->description);
}

RestResult<RestClient> RestClient::create(std::string_view base_url) {
  curl_global();
  // The HTTP library must be able to make a handle; the pool makes the rest on demand.
  auto pool = std::make_shared<detail::HandlePool>();
  CURL* probe = pool->take();
  if (probe == nullptr) {
    return vexa::unexpected(RestError::Transport{"cannot create an HTTP client handle"});
  }
  pool->give_back(probe);
  return RestClient(std::string(base_url), std::move(pool));
}

asio::awaitable<RestResult<common::pages::Text>> fetch_csv(const RestClient& client, std::string_view path,
                                                            std::span<const QueryPair> query) {
  std::vector<QueryPair> kept;
  kept.reserve(query.size());
  for (const QueryPair& p : query) {
    if (!p.second.empty()) kept.push_back(p);
  }
  if (log::enabled(kTarget, log::Level::Debug)) {
    const std::string shown = render_pairs(kept);
    log::debug(kTarget, "REST GET", {{"path", quotarch::error::ours(path)}, {"kept", quotarch::error::ours(shown)}});
  }
  auto t = std::make_shared<Transfer>();
  t->url = cat(client.base_url_, path);
  if (!kept.empty()) t->url.append("?").append(form_query(kept));
  t->cap = client.max_body_bytes_;
  // Whatever ends this request (result, error, cancellation) stops a running transfer.
  struct AbandonOnExit {
    Transfer& t;
    ~AbandonOnExit() { t.abandoned.store(true); }
  } abandon_on_exit{*t};

  // The job is a named local: a capturing lambda as a temporary of the co_await expression is
  // destroyed twice by GCC 12.
  auto job = runtime::spawn_blocking([t, pool = client.http_] { t->run(*pool); });
  auto joined = co_await job.join();
  if (!joined) co_return vexa::unexpected(RestError::Transport{joined.error().message});

  if (t->refusal) co_return vexa::unexpected(std::move(*t->refusal));
  if (t->out_of_memory || t->code == CURLE_OUT_OF_MEMORY) {
    co_return vexa::unexpected(RestError::OutOfMemory{});
  }
  if (t->status != 0 && !t->success) {
    quotarch::error::Message body = "<failed to read body>";
    if (t->code == CURLE_OK || t->error_body_full) {
      // The terminal may quote what it knows of the account: screened like every quoted text.
      body = auth::known_secrets::screened(t->body, t->error_body_full).first_line();
    }
    co_return vexa::unexpected(RestError::Http{static_cast<std::uint16_t>(t->status), std::move(body)});
  }
  if (t->code != CURLE_OK) co_return vexa::unexpected(RestError::Transport{t->curl_message()});
  if (auto fault = find_utf8_fault(t->body)) {
    // The row the bad bytes stand in, as the CSV reader would count it, or the header.
    const std::optional<std::uint64_t> row = csv::data_row_at(t->body, fault->index);
    co_return vexa::unexpected(RestError::decode(
        row.value_or(error::kHeaderRow), {"response body is not valid UTF-8: ", quotarch::error::ours(fault->description)}));
  }
  co_return std::move(t->body);
}

}  // namespace quotarch::rest::client
