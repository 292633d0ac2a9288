#include "auth/galdor/login.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/galdor/uuid.h"
#include "auth/known_secrets.h"
#include "common/quiet_connect.h"
#include "common/tls_refusal.h"
#include "config/config.h"
#include "error/text.h"
#include "observability/log.h"
#include "observability/metrics.h"
#include "observability/process_setup.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::auth::galdor {
namespace {

namespace log = observability::log;
namespace metrics = observability::metrics;
using error::AuthErrorKind;

constexpr std::string_view kTarget = "quotarch::auth::galdor";
constexpr std::uint32_t kAttempts = 3;
constexpr std::chrono::seconds kRetryPause{2};
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 10'000;
// A login reply is a few hundred bytes: one past this is refused unread.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// What an error reply's message may show of its body: error::kQuotedTextChars Unicode scalars,
// four bytes each at most.
constexpr std::size_t kErrorBodyBytes = 4 * error::kQuotedTextChars;

// A text of the client's logged in its display form (unquoted).
struct DisplayText {
  const error::Message& text;
  const error::Message& to_string() const { return text; }
};

struct StatusRow {
  int code;
  std::string_view reason;
};
constexpr StatusRow kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {425, "Too Early"},
    {103, "Early Hints"},
};

// "503 Service Unavailable", or "599 <unknown status code>".
std::string status_text(long code) {
  std::string out = error::cat(static_cast<int>(code), " ");
  for (const auto& row : kReasons) {
    if (row.code == code) return out.append(row.reason);
  }
  return out.append("<unknown status code>");
}

Error auth_error(AuthErrorKind kind, error::Message message) {
  return Error::auth(kind, std::move(message));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Why the URL may not carry a password: not parseable, or not https (plain http is allowed
// only to a loopback host, where the traffic never leaves the machine).
std::optional<std::string> url_refusal(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return "builder error: out of memory";
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return error::cat("builder error: invalid URL: ", curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  const std::string scheme = lower_ascii(part(CURLUPART_SCHEME));
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && config::is_loopback_host(part(CURLUPART_HOST))) return std::nullopt;
  return error::cat("builder error: refusing to send credentials to ", url,
                    ": the URL must use https (plain http only to a loopback host)");
}

// What one attempt brought back.
struct AttemptOutcome {
  CURL* easy = nullptr;
  CURLcode code = CURLE_OK;
  long status = 0;  // 0: no reply arrived
  std::string body;
  // curl's error buffer, screened: it may quote what the peer sent (a certificate's names).
  error::ServerText detail;
  bool reply_too_large = false;  // a 2xx body past kMaxReplyBytes: the transfer was stopped
  bool error_body_full = false;  // an error body cut at kErrorBodyBytes: the rest was not read
};

// A reply whose status alone settles the login: its body is never read.
bool status_ends_login(long status) noexcept { return status == 401 || status == 404; }

// One login's HTTPS client: a curl handle configured once and shared by its attempts. It is
// owned jointly by the login and any attempt still running on the blocking pool, so a login
// that is dropped mid-attempt leaves the attempt to finish (it aborts at its next progress
// callback) and the body to be wiped with it.
class Exchange {
 public:
  ~Exchange() {
    for (curl_slist* h = headers_; h != nullptr; h = h->next) {
      creds::secure_zero(h->data, std::char_traits<char>::length(h->data));
    }
    curl_slist_free_all(headers_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  // The client's own failure text, when it cannot be built.
  std::optional<std::string> build(const std::string& url) {
    observability::prepare_process();
    const char* key = std::getenv(std::string(kAccessKeyVariable).c_str());
    if (key == nullptr || *key == '\0') {
      return error::cat("the Galdor access key is not set (environment variable ",
                        kAccessKeyVariable, ")");
    }
    if (!is_canonical_uuid(key)) {
      return error::cat("the Galdor access key in ", kAccessKeyVariable,
                        " is not a UUID in canonical form");
    }
    // Withheld from every text from now on: the screen itself reads no environment variable.
    known_secrets::remember(key);
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return "curl_easy_init failed";
    std::string key_header = error::cat("kestrium-key: ", key);
    for (const std::string& h :
         {key_header, std::string("accept: application/json"),
          std::string("content-type: application/json"), std::string("Expect:")}) {
      curl_slist* next = curl_slist_append(headers_, h.c_str());
      if (next == nullptr) return "out of memory";
      headers_ = next;
    }
    creds::secure_zero(key_header.data(), key_header.size());
    const char* ca_file = std::getenv(std::string(kCaFileVariable).c_str());
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
    };
    url_ = url;
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    set(CURLOPT_FOLLOWLOCATION, 0L);  // a redirect would re-post the password elsewhere
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::on_tls_context);
    set(CURLOPT_SSL_CTX_DATA, this);
    if (ca_file != nullptr && *ca_file != '\0') set(CURLOPT_CAINFO, ca_file);
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, easy_);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_ERRORBUFFER, error_buffer_.data());
    if (rc == CURLE_OK) rc = quiet_.install(easy_);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }

  creds::WipedString& body() noexcept { return body_; }
  const std::string& url() const noexcept { return url_; }
  void abandon() noexcept { abandoned_.store(true); }
  // Whether the last handshake was refused for good (common/tls_refusal.h).
  bool handshake_refused() const noexcept { return handshakes_.refused.load(); }

  // Runs on the blocking pool.
  AttemptOutcome perform() {
    AttemptOutcome out;
    out.easy = easy_;
    error_buffer_[0] = '\0';
    // The body is handed over without a copy: it stays in wiped storage.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &out);
    out.code = curl_easy_perform(easy_);
    quiet_.done();
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &out.status);
    out.detail = known_secrets::screened(error_buffer_.data(), false);
    return out;
  }

 private:
  // A reply body is bounded: a success past kMaxReplyBytes stops the transfer (refused as a
  // server error), an error body is kept up to what its message shows and the rest not read.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<AttemptOutcome*>(user);
    const std::size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(out->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      const std::size_t room = kErrorBodyBytes - out->body.size();
      out->body.append(data, std::min(room, len));
      if (out->body.size() < kErrorBodyBytes) return len;
      out->error_body_full = true;
      return 0;
    }
    if (len > kMaxReplyBytes - out->body.size()) {
      out->reply_too_large = true;
      return 0;
    }
    out->body.append(data, len);
    return len;
  }
  // At the blank line that ends a reply's headers the status is known: a 401 or 404 ends the
  // transfer there (curl reports a write error; the status stays readable), so a slow or huge
  // body neither holds the login up nor fills memory. Interim 1xx replies pass through.
  static size_t on_header(char* data, size_t size, size_t n, void* easy) {
    const std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_RESPONSE_CODE, &status);
      if (status_ends_login(status)) return 0;
    }
    return size * n;
  }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(self)->abandoned_.load() ? 1 : 0;
  }
  // Each new connection's TLS context, before its handshake.
  static CURLcode on_tls_context(CURL*, void* ctx, void* self) {
    auto& handshakes = static_cast<Exchange*>(self)->handshakes_;
    handshakes.refused.store(false);
    common::tls_refusal::watch_handshakes(static_cast<SSL_CTX*>(ctx), &handshakes);
    common::tls_refusal::refuse_renegotiation(static_cast<SSL_CTX*>(ctx));
    return CURLE_OK;
  }

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  creds::WipedString body_;
  std::atomic<bool> abandoned_{false};
  common::QuietConnect quiet_;  // the connect: a fork-gate section
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  common::tls_refusal::HandshakeWatch handshakes_;
};

// curl's text for a transfer that failed: its error buffer (screened), else the code's own
// text.
error::Message curl_text(const AttemptOutcome& out) {
  if (out.detail.empty()) return error::ours(curl_easy_strerror(out.code));
  return out.detail;
}

// An error reply's body as its message shows it, screened for every known secret (the
// credentials of this login are among them while they live).
error::Message error_body_of(const AttemptOutcome& out) {
  if (out.code != CURLE_OK && !out.error_body_full) return "<unreadable>";
  return known_secrets::screened(out.body, out.error_body_full);
}

// `handshake_refused`: the handshake was refused for good (no common TLS version, a certificate
// chain too large).
HttpFailure classify(const AttemptOutcome& out, std::string_view url, bool handshake_refused) {
  HttpFailure f;
  switch (out.code) {
    case CURLE_OPERATION_TIMEDOUT:
      f.timeout = true;  // whether connecting or waiting: the timeout decides the kind
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      f.connect = true;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake cut short may go through next time; a server that shares no TLS version
      // with us, or sends a chain larger than we take, never will.
      f.connect = true;
      f.final = handshake_refused;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      // A certificate that is untrusted, expired or for another name stays so.
      f.connect = true;
      f.final = true;
      break;
    default:
      break;
  }
  f.description = {"error sending request for url (", error::ours(url), "): ", curl_text(out)};
  return f;
}

}  // namespace

void AuthRequest::write_json(creds::WipedString& out) const {
  // JSON's two-character escapes; other control characters become \u00XX.
  static constexpr std::pair<char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
  auto string = [&out](std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      const auto* row = std::find_if(std::begin(kShort), std::end(kShort),
                                     [c](const auto& r) { return r.first == c; });
      if (row != std::end(kShort)) {
        out.append(row->second);
      } else if (u < 0x20) {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        out.append(std::string_view(esc, 6));
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  };
  out.append("{\"email\":");
  string(email);
  out.append(",\"password\":");
  string(password);
  out.push_back('}');
}

bool is_transient_network_error(const HttpFailure& failure) noexcept {
  return (failure.connect || failure.timeout) && !failure.final;
}

std::string redacted_email_prefix(std::string_view email) {
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return "<redacted>";
  const std::string_view local = email.substr(0, at);
  std::size_t end = 0;
  for (int scalars = 0; scalars < 3 && end < local.size(); ++scalars) {
    char32_t cp;
    const std::size_t len = error::utf8_decode(local, end, cp);
    end += len == 0 ? 1 : len;
  }
  return error::cat(local.substr(0, end), "...@", email.substr(at + 1));
}

asio::awaitable<Result<AuthResponse>> authenticate_at(std::string_view url_in,
                                                      const creds::Credentials& creds) {
  metrics::increment_counter(metrics::kAuthRequests);
  const auto started = std::chrono::steady_clock::now();
  const std::string url(url_in);

  auto exchange = std::make_shared<Exchange>();
  if (auto why = exchange->build(url)) {
    co_return vexa::unexpected(
        auth_error(AuthErrorKind::NetworkError, {"failed to build HTTP client: ", error::ours(*why)}));
  }
  // Whatever ends this coroutine (result, error, cancellation) abandons a running attempt.
  struct AbandonOnExit {
    std::shared_ptr<Exchange> ex;
    ~AbandonOnExit() { ex->abandon(); }
  } abandon_on_exit{exchange};

  AuthRequest{creds.email(), creds.password()}.write_json(exchange->body());

  if (log::enabled(kTarget, log::Level::Debug)) {
    const std::string prefix = redacted_email_prefix(creds.email());
    const error::Message text = error::ours(prefix);
    const DisplayText shown{text};
    log::debug(kTarget, "authenticating against Galdor API",
               {{"email_prefix", log::Value::display(shown)}});
  }
  if (log::enabled(kTarget, log::Level::Trace)) {
    log::trace(kTarget, "Galdor auth URL", {{"url", error::ours(url)}});
  }
  if (auto refusal = url_refusal(url)) {
    co_return vexa::unexpected(
        auth_error(AuthErrorKind::ServerError, {"Galdor API request failed: ", error::ours(*refusal)}));
  }

  for (std::uint32_t attempt = 1;; ++attempt) {
    auto job = runtime::spawn_blocking([exchange] { return exchange->perform(); });
    auto joined = co_await job.join();
    if (!joined) {
      co_return vexa::unexpected(auth_error(
          AuthErrorKind::ServerError, {"Galdor API request failed: ", error::ours(joined.error().message)}));
    }
    AttemptOutcome& out = *joined;

    // curl's own code for memory running out is said as that, not as a failed request.
    if (out.status == 0 && out.code == CURLE_OUT_OF_MEMORY) co_return vexa::unexpected(Error::out_of_memory());
    if (out.status == 0) {  // no reply arrived
      const HttpFailure failure = classify(out, url, exchange->handshake_refused());
      if (is_transient_network_error(failure) && attempt < kAttempts) {
        const DisplayText shown{failure.description};
        log::warn(kTarget, "Galdor auth request failed (transient), retrying",
                  {{"attempt", attempt},
                   {"max", kAttempts},
                   {"error", log::Value::display(shown)},
                   {"delay_secs", static_cast<std::uint64_t>(kRetryPause.count())}});
        co_await runtime::sleep_for(kRetryPause);
        continue;
      }
      const AuthErrorKind kind = failure.timeout   ? AuthErrorKind::Timeout
                                 : failure.connect ? AuthErrorKind::NetworkError
                                                   : AuthErrorKind::ServerError;
      co_return vexa::unexpected(
          auth_error(kind, {"Galdor API request failed: ", failure.description}));
    }

    // Cut short at its headers, so the transfer's own code is not looked at.
    if (status_ends_login(out.status)) {
      co_return vexa::unexpected(auth_error(AuthErrorKind::InvalidCredentials,
                                            "invalid credentials (server returned 401/404)"));
    }
    if (out.status < 200 || out.status > 299) {
      const error::Message body = error_body_of(out);
      co_return vexa::unexpected(
          auth_error(AuthErrorKind::ServerError,
                     {"Galdor API returned HTTP ", error::ours(status_text(out.status)), ": ", body}));
    }
    if (out.reply_too_large) {
      co_return vexa::unexpected(auth_error(
          AuthErrorKind::ServerError,
          {"failed to parse Galdor API response: the reply body is larger than ",
           kMaxReplyBytes, " bytes"}));
    }
    if (out.code != CURLE_OK) {
      co_return vexa::unexpected(auth_error(
          AuthErrorKind::ServerError,
          {"failed to parse Galdor API response: error reading response body: ",
           curl_text(out)}));
    }
    auto reply = parse_auth_response(out.body);
    if (!reply) {
      co_return vexa::unexpected(
          auth_error(AuthErrorKind::ServerError,
                     "failed to parse Galdor API response: error decoding response body"));
    }
    if (auto fault = uuid_fault(reply->session_id)) {
      // A session id is a bearer token: never quoted, not even one that is slightly off.
      const error::ServerText id = known_secrets::Screen::token(reply->session_id);
      co_return vexa::unexpected(
          auth_error(AuthErrorKind::ServerError,
                     {"Galdor API returned invalid session UUID '", id, "': ",
                      error::ours(*fault)}));
    }
    if (log::enabled(kTarget, log::Level::Debug)) {
      log::debug(kTarget, "authenticated successfully (session_id redacted)");
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    metrics::record_histogram(metrics::kAuthLatencyMs, static_cast<double>(ns) / 1e6);
    co_return std::move(*reply);
  }
}

}  // namespace quotarch::auth::galdor
