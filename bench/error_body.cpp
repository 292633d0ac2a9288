// What screening a server's text costs before an error quotes it (a login's error body, a gRPC
// status message, a REST error body), for a body at the login's read bound (16 KiB): plain text,
// an echo of the request escaped for a page, a body made to set off every reading at every step,
// one base64 run nested three deep, base64(base64(c) + c) + c of the crafted body c, base64 of
// its UTF-16LE then it, 11 KiB of HTML entities, percent escapes and base64 runs (alone, and also
// as two fields), the e-mail of the set 900 times beside UTF-16LE bytes, and a 100-byte error.
// Baseline: the same body made valid UTF-8 and cut to 4,096 characters, which is what an
// unscreened error did. Run once per failed request, never per row.
//
// The Screen* cases build the secrets' forms for each text; the Credentials* cases screen with
// the forms built once, as the screen does, for 3 and for 1,000 credentials alive (a password and
// an e-mail each, beside the access key and two session ids): each at most 30 ms, and the
// 1,000 case within 3x the 3 case. The next two go through the screen itself with 1,000
// Credentials alive: a 100-byte error, and the same with a Credentials made before it and
// dropped after it (at most 5 ms: a change builds no automaton of the whole set). Then the
// header-drift error of a historical answer, two lists of 12 names of 4 KiB (at most 30 ms), and
// 2,000 rounds of a service that logs accounts in, none, 1,000 or 2,000 alive at first, each round
// a Credentials with a 30-byte password made (kept, or with the oldest dropped) and a 100-byte
// error screened: the slowest round at most 5 ms of its thread's CPU (small layers are merged and
// the whole set built again on a thread of the set's own, not the round's). Last, the crafted body
// screened through the screen right after 1,000 Credentials are made, and while another thread
// makes 5,000 beside 1,000 kept: every screen at most 30 ms of its thread's CPU.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "auth/creds/credentials.h"
#include "auth/galdor/error_body.h"
#include "auth/known_secrets.h"
#include "auth/utf8.h"
#include "error/text.h"
#include "hadrim/stream.h"
#include "ratio_reporter.h"

namespace {

using quotarch::auth::galdor::SecretForms;
using quotarch::auth::galdor::Secrets;

constexpr std::size_t kBound = 4 * quotarch::error::kQuotedTextChars;

const Secrets& secrets() {
  static const Secrets s{{"p&ss<\"w\xC3\xB6rd>% x+y/1", "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f",
                          "0f8fad5b-d9cb-469f-a165-70867728950e",
                          "6f1c2a9e-4b7d-4e21-9a3c-5d8e7f6a1b2c"},
                         {"user@example.com"}};
  return s;
}

std::string repeated(std::string_view unit) {
  std::string out;
  while (out.size() + unit.size() <= kBound) out += unit;
  out.append(unit.substr(0, kBound - out.size()));
  return out;
}

// Words and markup, no escape of any kind.
const std::string& plain() {
  static const std::string s = repeated("<p>The server could not answer this request now.</p>\n");
  return s;
}
// A proxy's page quoting the request, escaped for HTML (without the secret, so that every
// reading is tried to its end).
const std::string& page() {
  static const std::string s =
      repeated("<pre>{&quot;email&quot;:&quot;someone&#64;example.org&quot;,&quot;note&quot;:"
               "&quot;w&ouml;rd &amp; x%20y&quot;}</pre>\n");
  return s;
}
// Every step finds something to undo at every depth: backslash, HTML, URL, form and
// quoted-printable escapes, base64 runs (wrapped), and UTF-16 code units.
const std::string& crafted() {
  static const std::string s = [] {
    std::string unit = "\\x41\\u00f6 &amp;&ouml;&#65; %41%2541 a+b =41=\r\nQUJD";
    unit += "REVGR0hJSktMTU5PUFFSU1RVVldYWVo=\nYWJjZGVmZ2hpamts ";
    unit += std::string("a\0b\0c\0d\0e\0", 10);
    return repeated(unit);
  }();
  return s;
}

std::string base64(std::string_view text) {
  static constexpr char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = v << 8 | (i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += kAbc[v >> (18 - 6 * k) & 63];
  }
  return out;
}
// One base64 run the whole body long, whose every reading is base64 again, three deep: the
// most the nested readings ever hold.
const std::string& nested() {
  static const std::string s = [] {
    std::string inner;
    while (inner.size() < kBound / 2) inner += "The server could not answer; request id 0042. ";
    std::string out = base64(base64(base64(inner)));
    out.resize(kBound);
    return out;
  }();
  return s;
}

// The crafted body cut to `n` bytes.
std::string crafted_cut(std::size_t n) { return crafted().substr(0, n); }

// base64(base64(c) + c) + c of the crafted body c, cut at 16 KiB: every reading of the crafted
// body again under one and two base64 steps. The crafted body is cut to what fits, so that each
// of the three parts is in the body.
const std::string& nested_crafted() {
  static const std::string s = [] {
    const std::string c = crafted_cut(kBound * 9 / 37);
    const std::string inner = base64(c) + c;
    std::string out = base64(inner) + c;
    out.resize(kBound, ' ');
    return out;
  }();
  return s;
}

// base64 of the UTF-16LE of the crafted body, then the crafted body, cut at 16 KiB (the crafted
// body cut as above).
const std::string& utf16_crafted() {
  static const std::string s = [] {
    const std::string c = crafted_cut(kBound * 3 / 11);
    std::string u16;
    quotarch::auth::append_utf16(u16, quotarch::auth::utf8_lossy(c), true);
    std::string out = base64(u16) + c;
    out.resize(kBound, ' ');
    return out;
  }();
  return s;
}

// 11 KiB of HTML entities, percent escapes and base64 runs, nested so that each reading leaves
// escapes for the next: the kind of text a fuzzer found slowest.
const std::string& escapes() {
  static const std::string s = [] {
    const std::string unit = "&amp;amp;%2526%25%32%35&#x25;3D&lt;QUJDREVGR0g%3D&#81;UJD "
                             "YWJj%2BZGVm&amp;#x51;VJE %3D%3D=3D&quot;cGFzcw&#61;&#61; ";
    std::string out;
    while (out.size() + unit.size() <= 11 * 1024) out += unit;
    return out;
  }();
  return s;
}

// The e-mail of the set 900 times beside the UTF-16LE bytes of `"password": "`.
const std::string& emails() {
  static const std::string s = [] {
    std::string u16;
    quotarch::auth::append_utf16(u16, "\"password\": \"", true);
    std::string out;
    for (int i = 0; i < 900; ++i) out += "trader1@fund.example.com " + u16;
    out.resize(std::min(out.size(), std::size_t{15872}));
    return out;
  }();
  return s;
}

// `n` credentials' passwords and e-mails (one password in four outside ASCII), the access key
// and two session ids.
struct Many {
  std::vector<std::string> texts;
  Secrets set;
  explicit Many(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      texts.push_back("pw-" + std::to_string(i * 7919 % 100003) + (i % 4 == 0 ? "-w\xC3\xB6rd" : "-x+y"));
      texts.push_back("trader" + std::to_string(i) + "@fund.example.com");
    }
    for (std::size_t i = 0; i < n; ++i) {
      set.hidden.push_back(texts[2 * i]);
      set.emails.push_back(texts[2 * i + 1]);
    }
    for (std::size_t i = 1; i < secrets().hidden.size(); ++i) set.hidden.push_back(secrets().hidden[i]);
  }
};

const SecretForms& forms_of(std::size_t n) {
  static const Many few(3), many(1000);
  static const SecretForms three(few.set), thousand(many.set);
  return n == 3 ? three : thousand;
}

void with_forms(benchmark::State& state, const std::string& body,
                std::span<const std::string_view> fields = {}) {
  const SecretForms& forms = forms_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string shown = quotarch::auth::galdor::error_body_text(body, forms, true, fields);
    benchmark::DoNotOptimize(shown);
  }
}

void screen(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    std::string shown = quotarch::auth::galdor::error_body_text(body, secrets(), true);
    benchmark::DoNotOptimize(shown);
  }
}

void baseline(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    std::string shown = quotarch::auth::utf8_lossy(body);
    shown.resize(quotarch::error::first_chars(shown, quotarch::error::kQuotedTextChars).size());
    benchmark::DoNotOptimize(shown);
  }
}

void BM_Unscreened(benchmark::State& s) { baseline(s, crafted()); }
void BM_ScreenPlain(benchmark::State& s) { screen(s, plain()); }
void BM_ScreenPage(benchmark::State& s) { screen(s, page()); }
void BM_ScreenCrafted(benchmark::State& s) { screen(s, crafted()); }
void BM_ScreenNested(benchmark::State& s) { screen(s, nested()); }
BENCHMARK(BM_Unscreened)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenCrafted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenNested)->Unit(benchmark::kMillisecond);

void BM_CredentialsPlain(benchmark::State& s) { with_forms(s, plain()); }
void BM_CredentialsCrafted(benchmark::State& s) { with_forms(s, crafted()); }
void BM_CredentialsNested(benchmark::State& s) { with_forms(s, nested()); }
void BM_CredentialsNestedCrafted(benchmark::State& s) { with_forms(s, nested_crafted()); }
void BM_CredentialsUtf16Crafted(benchmark::State& s) { with_forms(s, utf16_crafted()); }
void BM_CredentialsEscapes(benchmark::State& s) { with_forms(s, escapes()); }
// The same text also as two fields, its halves.
void BM_CredentialsEscapesAsFields(benchmark::State& s) {
  const std::string_view text = escapes();
  const std::string_view halves[] = {text.substr(0, text.size() / 2), text.substr(text.size() / 2)};
  with_forms(s, escapes(), halves);
}
void BM_CredentialsEmails(benchmark::State& s) { with_forms(s, emails()); }
BENCHMARK(BM_CredentialsPlain)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsCrafted)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsNested)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsNestedCrafted)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsUtf16Crafted)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsEscapes)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsEscapesAsFields)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CredentialsEmails)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);

// Building the forms of 1,000 credentials, once per change of the known set.
void BM_BuildForms(benchmark::State& state) {
  static const Many many(1000);
  for (auto _ : state) {
    SecretForms forms(many.set);
    benchmark::DoNotOptimize(forms);
  }
}
BENCHMARK(BM_BuildForms)->Unit(benchmark::kMillisecond);

// The screen as every path calls it, with 1,000 Credentials alive (each registers its password
// and e-mail): a 100-byte error screened with the known set as it was, and with a Credentials
// made before it and dropped after it, as a service that logs accounts in and out does.
const std::string& short_error() {
  static const std::string s =
      "gRPC status Internal: upstream timed out after 30000 ms (request 7f3a; retry later) ....";
  return s;
}

struct Alive {
  std::vector<quotarch::auth::creds::Credentials> creds;
  Alive() {
    const Many many(1000);
    for (std::size_t i = 0; i < 1000; ++i) {
      creds.push_back(quotarch::auth::creds::Credentials::make(
          many.texts[2 * i + 1], quotarch::auth::creds::WipedString(many.texts[2 * i])));
    }
  }
};

void BM_ScreenShortWith1000(benchmark::State& state) {
  const Alive alive;
  benchmark::DoNotOptimize(quotarch::auth::known_secrets::screened(short_error(), false));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quotarch::auth::known_secrets::screened(short_error(), false));
  }
}
void BM_ChangeAndScreenWith1000(benchmark::State& state) {
  const Alive alive;
  benchmark::DoNotOptimize(quotarch::auth::known_secrets::screened(short_error(), false));
  for (auto _ : state) {
    const auto one = quotarch::auth::creds::Credentials::make(
        "newcomer@fund.example.com", quotarch::auth::creds::WipedString("pw-newcomer-x+y"));
    benchmark::DoNotOptimize(quotarch::auth::known_secrets::screened(short_error(), false));
  }
}
void BM_CredentialsShort(benchmark::State& s) { with_forms(s, short_error()); }
BENCHMARK(BM_CredentialsShort)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenShortWith1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeAndScreenWith1000)->Unit(benchmark::kMillisecond);

// A historical answer's header drift, as the error is made, with 1,000 Credentials alive: both
// lists of 12 names of 4 KiB each, cut from `body` (the chunk's last name differs).
void header_drift(benchmark::State& state, const std::string& body) {
  const Alive alive;
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 12; ++i) {
    first.push_back(body.substr(i * 1021 % (body.size() - 4096), 4096));
  }
  std::vector<std::string> chunk = first;
  chunk.back() = "last_" + chunk.back().substr(5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quotarch::hadrim::stream::detail::header_drift(3, first, chunk));
  }
}
void BM_HeaderDriftPlain(benchmark::State& s) { header_drift(s, plain()); }
void BM_HeaderDriftCrafted(benchmark::State& s) { header_drift(s, crafted()); }
void BM_HeaderDriftEscapes(benchmark::State& s) { header_drift(s, escapes()); }
BENCHMARK(BM_HeaderDriftPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderDriftCrafted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderDriftEscapes)->Unit(benchmark::kMillisecond);

// A service that logs accounts in: `range(0)` Credentials alive (30-byte passwords in ASCII,
// Latin-1, Cyrillic and CJK in turn), then 2,000 rounds, each making one more Credentials and
// screening a 100-byte error; kept (the set growing from none to 2,000, or from 1,000 and 2,000
// on), or (range(1) == 1) with the oldest one dropped, so that the set's whole build is met again
// and again. Each round is timed, in the thread's CPU time and by the clock.
struct RoundTimes {
  double median_cpu = 0, slowest_cpu = 0, slowest_wall = 0;
  int over_5ms = 0;
};
std::map<std::string, RoundTimes>& round_times() {
  static std::map<std::string, RoundTimes> m;
  return m;
}

using quotarch::bench::account;
using quotarch::bench::thread_cpu_ms;

void BM_AccountRounds(benchmark::State& state) {
  const auto alive = static_cast<std::size_t>(state.range(0));
  const bool drop = state.range(1) == 1;
  for (auto _ : state) {
    std::deque<quotarch::auth::creds::Credentials> creds;
    for (std::size_t i = 0; i < alive; ++i) creds.push_back(account(i));
    std::vector<double> cpu;
    RoundTimes t;
    for (std::size_t r = 0; r < 2000; ++r) {
      const double c0 = thread_cpu_ms();
      const auto w0 = std::chrono::steady_clock::now();
      creds.push_back(account(alive + r));
      if (drop) creds.pop_front();
      benchmark::DoNotOptimize(quotarch::auth::known_secrets::screened(short_error(), false));
      cpu.push_back(thread_cpu_ms() - c0);
      const double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
      t.slowest_wall = std::max(t.slowest_wall, wall);
      if (cpu.back() > 5) ++t.over_5ms;
    }
    std::sort(cpu.begin(), cpu.end());
    t.median_cpu = cpu[cpu.size() / 2];
    t.slowest_cpu = cpu.back();
    round_times()[drop ? std::to_string(alive) + " replaced"
                       : std::to_string(alive) + " to " + std::to_string(alive + 2000)] = t;
  }
}
BENCHMARK(BM_AccountRounds)
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({2000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Screens right after and during a burst of accounts, the crafted body screened through the
// screen itself: 1,000 Credentials made at once, then 20 screens (the first, and the slowest); and
// 1,000 Credentials kept while another thread makes 5,000 more twice (each burst dropped after
// it), screens meanwhile, again and again (the slowest and the median). In the screening
// thread's CPU time: the layers a burst leaves are merged where no screen pays for them one by one.
struct BurstTimes {
  double first = 0, slowest = 0, median = 0;
  std::size_t screens = 0;
};
std::map<std::string, BurstTimes>& burst_times() {
  static std::map<std::string, BurstTimes> m;
  return m;
}

double screen_cpu_ms() {
  const double c0 = thread_cpu_ms();
  benchmark::DoNotOptimize(quotarch::auth::known_secrets::screened(crafted(), true));
  return thread_cpu_ms() - c0;
}

BurstTimes summed(std::vector<double> cpu) {
  BurstTimes t;
  t.screens = cpu.size();
  if (cpu.empty()) return t;
  t.first = cpu.front();
  std::sort(cpu.begin(), cpu.end());
  t.median = cpu[cpu.size() / 2];
  t.slowest = cpu.back();
  return t;
}

void BM_ScreenAfterBurst(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<quotarch::auth::creds::Credentials> creds;
    for (std::size_t i = 0; i < 1000; ++i) creds.push_back(account(100000 + i));
    std::vector<double> cpu;
    for (int k = 0; k < 20; ++k) cpu.push_back(screen_cpu_ms());
    burst_times()["after 1,000 made"] = summed(std::move(cpu));
  }
}
void BM_ScreenDuringBursts(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<quotarch::auth::creds::Credentials> kept;
    for (std::size_t i = 0; i < 1000; ++i) kept.push_back(account(200000 + i));
    std::atomic<bool> done{false};
    std::thread burst([&] {
      for (std::size_t round = 0; round < 1; ++round) {
        std::vector<quotarch::auth::creds::Credentials> made;
        for (std::size_t i = 0; i < 5000; ++i) made.push_back(account(300000 + 5000 * round + i));
      }
      done = true;
    });
    std::vector<double> cpu;
    while (!done.load()) cpu.push_back(screen_cpu_ms());
    burst.join();
    burst_times()["during 5,000 made"] = summed(std::move(cpu));
  }
}
BENCHMARK(BM_ScreenAfterBurst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenDuringBursts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quotarch::bench::RatioReporter reporter;
  if (!quotarch::bench::run_benchmarks(reporter, argc, argv)) return 1;
  if (!reporter.has("BM_Unscreened")) return 0;
  const double base = reporter.cpu_ns("BM_Unscreened");
  std::printf("\nA 16 KiB body, CPU time per screen (x the unscreened quote in the same run):\n");
  for (const char* name : {"BM_ScreenPlain", "BM_ScreenPage", "BM_ScreenCrafted", "BM_ScreenNested"}) {
    if (!reporter.has(name)) continue;
    const double ns = reporter.cpu_ns(name);
    std::printf("  %-18s %8.2f ms  (%.0fx)\n", name + 3, ns / 1e6, ns / base);
  }
  bool within = true;
  std::printf("\nWith the forms built once: 3 and 1,000 credentials (target: at most 30 ms, the 1,000 case"
              " within 3x the 3 case):\n");
  for (const char* name :
       {"BM_CredentialsPlain", "BM_CredentialsCrafted", "BM_CredentialsNested",
        "BM_CredentialsNestedCrafted", "BM_CredentialsUtf16Crafted", "BM_CredentialsEscapes",
        "BM_CredentialsEscapesAsFields", "BM_CredentialsEmails", "BM_CredentialsShort"}) {
    const std::string few = std::string(name) + "/3", many = std::string(name) + "/1000";
    if (!reporter.has(few) || !reporter.has(many)) continue;
    const double a = reporter.cpu_ns(few) / 1e6, b = reporter.cpu_ns(many) / 1e6;
    const bool ok = a <= 30 && b <= 30 && b <= 3 * a;
    within = within && ok;
    std::printf("  %-24s %9.3f ms  %9.3f ms  (%.2fx)  %s\n", name + 14, a, b, b / a,
                ok ? "within target" : "OUTSIDE target");
  }
  if (reporter.has("BM_BuildForms")) {
    std::printf("  forms of 1,000 credentials built in %.2f ms (the whole set: once an eighth of it"
                " changed)\n",
                reporter.cpu_ns("BM_BuildForms") / 1e6);
  }
  if (reporter.has("BM_ScreenShortWith1000") && reporter.has("BM_ChangeAndScreenWith1000")) {
    const double still = reporter.cpu_ns("BM_ScreenShortWith1000") / 1e6;
    const double change = reporter.cpu_ns("BM_ChangeAndScreenWith1000") / 1e6;
    const bool ok = change <= 5;
    within = within && ok;
    std::printf("\nA 100-byte error with 1,000 Credentials alive (target: a Credentials made, the"
                " error screened and the Credentials dropped within 5 ms):\n"
                "  set unchanged %8.3f ms; a Credentials made and dropped around it %8.3f ms"
                "  (%.0fx)  %s\n",
                still, change, change / still, ok ? "within target" : "OUTSIDE target");
  }
  bool drift = false;
  for (const char* name :
       {"BM_HeaderDriftPlain", "BM_HeaderDriftCrafted", "BM_HeaderDriftEscapes"}) {
    if (!reporter.has(name)) continue;
    if (!drift) {
      std::printf("\nA header-drift error, two lists of 12 names of 4 KiB, 1,000 Credentials alive"
                  " (target: at most 30 ms):\n");
      drift = true;
    }
    const double ms = reporter.cpu_ns(name) / 1e6;
    within = within && ms <= 30;
    std::printf("  %-20s %8.2f ms  %s\n", name + 14, ms,
                ms <= 30 ? "within target" : "OUTSIDE target");
  }
  if (!round_times().empty()) {
    std::printf("\nRounds of a Credentials made and a 100-byte error screened, 2,000 rounds"
                " (target: the slowest within 5 ms of the round's CPU):\n");
    for (const auto& [name, t] : round_times()) {
      const bool ok = t.slowest_cpu <= 5;
      within = within && ok;
      std::printf("  %-15s median %7.3f ms, slowest %7.3f ms (by the clock %7.3f ms), %d over 5 ms"
                  "  %s\n",
                  name.c_str(), t.median_cpu, t.slowest_cpu, t.slowest_wall, t.over_5ms,
                  ok ? "within target" : "OUTSIDE target");
    }
  }
  if (!burst_times().empty()) {
    std::printf("\nThe crafted body screened right after and during bursts of Credentials, 1,000"
                " kept (target: every screen within 30 ms of its CPU):\n");
    for (const auto& [name, t] : burst_times()) {
      const bool ok = t.slowest <= 30;
      within = within && ok;
      std::printf("  %-18s first %7.2f ms, median %7.2f ms, slowest %7.2f ms of %zu screens  %s\n",
                  name.c_str(), t.first, t.median, t.slowest, t.screens,
                  ok ? "within target" : "OUTSIDE target");
    }
  }
  if (!within) std::printf("  not all within target\n");
  return reporter.failed() == 0 ? 0 : 1;
}
