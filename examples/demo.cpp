// Shows the main job of quotarch end to end; grows with each part of the client.
//
// Today: a login and one historical request (option quotes of a day, collected into one table and
// decoded into typed ticks), the local Black-Scholes calculator on one option, and one row of the
// vendor's FIT coding (the packing of streaming ticks and flat-file blocks) decoded.
//
//   example_demo [CREDENTIALS_FILE]
//
// The historical half runs when VANTREL_HADRIM_HOST names a service (the production preset reads
// it with the other VANTREL_* overrides); it then needs a credentials file (line 1 the e-mail,
// line 2 the password) and VANTREL_GALDOR_ACCESS_KEY. examples/run_demo.sh runs it against the
// local stand-ins of the login and historical services, in their market mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/creds/credentials.h"
#include "common/version.h"
#include "config/config.h"
#include "hadrim/client.h"
#include "hadrim/decode/cell/decode_generated.h"
#include "hadrim/query_info.h"
#include "hadrim/stream.h"
#include "proto/beta_kestrium.h"
#include "runtime/task.h"
#include "vexa/codec/fit.h"
#include "vexa/greeks/greeks.h"

namespace {

using quotarch::Result;
using quotarch::hadrim::HadrimClient;
namespace proto = quotarch::proto;

// One call: the quotes of every strike and right of the SPY 2025-01-17 expiration on 2024-01-02,
// one per minute, read to the end into one table.
asio::awaitable<Result<proto::DataTable>> fetch_quotes(std::shared_ptr<HadrimClient> client) {
  // A permit per request in flight keeps the calls within what the account may run at once.
  auto permit = co_await client->request_semaphore().acquire();
  if (!permit) {
    co_return vexa::unexpected(quotarch::Error::config_internal("the request semaphore is closed"));
  }
  const auto session = co_await client->session_token().snapshot();

  proto::OptionHistoryQuoteRequest request;
  request.query_info = quotarch::hadrim::build_query_info(client->metadata(), client->client_type(),
                                                          session.session_id);
  request.params.emplace();
  request.params->contract = proto::ContractSpec{"SPY", "20250117", "*", "both"};
  request.params->date = "20240102";
  request.params->interval = "1m";

  auto pick = client->channel();  // the least-loaded channel; held until the stream ends
  auto call = co_await proto::beta_kestrium::get_option_history_quote(pick.channel, std::move(request));
  if (!call) co_return vexa::unexpected(quotarch::Error::from(std::move(call).error()));
  co_return co_await quotarch::hadrim::stream::collect_stream(
      std::move(*call), client->config().hadrim.max_message_size);
}

// "09:30:00.000" from milliseconds since midnight.
std::string time_of_day(std::int32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return text;
}

int show_history(const char* creds_path) {
  const char* host = std::getenv("VANTREL_HADRIM_HOST");
  if (host == nullptr || *host == '\0') {
    std::printf(
        "\nHistorical request skipped: no service named. Run `make demo` to see it against the "
        "local stand-ins, or set VANTREL_HADRIM_HOST (and VANTREL_GALDOR_ACCESS_KEY) and pass a "
        "credentials file.\n");
    return 0;
  }
  if (creds_path == nullptr) {
    std::fprintf(stderr, "usage: example_demo CREDENTIALS_FILE (line 1 e-mail, line 2 password)\n");
    return 2;
  }
  auto creds = quotarch::auth::creds::Credentials::from_file(creds_path);
  if (!creds) {
    std::fprintf(stderr, "credentials: %s\n", creds.error().to_string().c_str());
    return 1;
  }

  // The production services, with the VANTREL_* overrides of the environment applied.
  quotarch::config::DirectConfig config = quotarch::config::DirectConfig::production();
  std::printf("\nConnecting to the historical service at %s:%u (%s) as %.*s\n",
              config.hadrim.host.c_str(), static_cast<unsigned>(config.hadrim.port),
              config.hadrim.tls ? "TLS" : "cleartext", static_cast<int>(creds->email().size()),
              creds->email().data());

  namespace runtime = quotarch::runtime;
  auto connected = runtime::block_on(HadrimClient::connect(*creds, std::move(config)));
  if (!connected || !*connected) {
    std::fprintf(stderr, "connect failed: %s\n",
                 !connected ? connected.error().message.c_str()
                            : connected->error().to_string().c_str());
    return 1;
  }
  const std::shared_ptr<HadrimClient> client = std::move(**connected);
  std::printf("  logged in; %zu channels open\n", client->pool_size());

  auto fetched = runtime::block_on(fetch_quotes(client));
  if (!fetched || !*fetched) {
    std::fprintf(stderr, "option history quote failed: %s\n",
                 !fetched ? fetched.error().message.c_str() : fetched->error().to_string().c_str());
    return 1;
  }
  const proto::DataTable& table = **fetched;
  std::printf("  option history quote SPY 2025-01-17 on 2024-01-02: %zu rows, %zu columns\n",
              table.data_table.size(), table.headers.size());

  const auto ticks = quotarch::hadrim::decode::cell::decode_generated::parse_quote_ticks(table);
  if (!ticks) {
    std::fprintf(stderr, "decoding the quotes failed: %s\n", ticks.error().to_string().c_str());
    return 1;
  }
  std::printf("  %zu quote ticks; the first ones:\n", ticks->size());
  std::printf("    %-12s %-8s %10s %5s %6s %12s %6s %12s %12s\n", "time", "date", "strike",
              "right", "bid sz", "bid", "ask sz", "ask", "midpoint");
  for (std::size_t i = 0; i < ticks->size() && i < 5; ++i) {
    const auto& t = (*ticks)[i];
    std::printf("    %-12s %8d %10.2f %5c %6d %12.4f %6d %12.4f %12.4f\n",
                time_of_day(t.ms_of_day).c_str(), t.date, t.strike,
                t.right != 0 ? static_cast<char>(t.right) : '-', t.bid_size, t.bid, t.ask_size,
                t.ask, t.midpoint);
  }
  return 0;
}

int show_greeks() {
  const double spot = 100, strike = 100, rate = 0.05, div_yield = 0, tte = 1, price = 10.45;
  std::printf(
      "\nBlack-Scholes of a call: spot %.2f, strike %.2f, rate %.2f, dividend yield %.2f, %.2f "
      "years to expiry, observed price %.2f\n",
      spot, strike, rate, div_yield, tte, price);

  const auto iv = vexa::greeks::implied_volatility(spot, strike, rate, div_yield, tte, price, "C");
  const auto g = vexa::greeks::all_greeks(spot, strike, rate, div_yield, tte, price, "C");
  if (!iv || !g) {
    std::fprintf(stderr, "greeks failed: %s\n", (!iv ? iv.error() : g.error()).to_string().c_str());
    return 1;
  }
  std::printf("  implied volatility %.6f (relative pricing error %.3g)\n", iv->first, iv->second);

  const struct {
    const char* name;
    double value;
  } rows[] = {
      {"value", g->value},
      {"delta", g->delta},
      {"gamma", g->gamma},
      {"theta/day", g->theta},
      {"vega", g->vega},
      {"rho", g->rho},
      {"vanna", g->vanna},
      {"charm", g->charm},
      {"vomma", g->vomma},
      {"veta", g->veta},
      {"vera", g->vera},
      {"speed", g->speed},
      {"zomma", g->zomma},
      {"color", g->color},
      {"ultima", g->ultima},
      {"d1", g->d1},
      {"d2", g->d2},
      {"dual_delta", g->dual_delta},
      {"dual_gamma", g->dual_gamma},
      {"epsilon", g->epsilon},
      {"lambda", g->lambda},
  };
  for (const auto& row : rows) std::printf("  %-11s %14.8f\n", row.name, row.value);
  return 0;
}

void show_fit_row() {
  // Digits in nibbles: 1, end of field (B), 2, end of field with zero-fill up to index 4 (C), 3,
  // end of row (D).
  const std::vector<std::uint8_t> bytes = {0x1B, 0x2C, 0x3D};
  vexa::codec::fit::FitReader reader{bytes};
  std::int32_t fields[8] = {};
  const std::size_t count = reader.read_changes(fields);
  std::printf("\nFIT row 1B 2C 3D decodes to %zu fields:", count);
  for (std::size_t i = 0; i < count && i < std::size(fields); ++i) std::printf(" %d", fields[i]);
  std::printf("  (%zu bytes read)\n", reader.pos);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("quotarch %.*s\n", static_cast<int>(quotarch::version().size()),
              quotarch::version().data());
  if (const int rc = show_history(argc > 1 ? argv[1] : nullptr); rc != 0) return rc;
  if (show_greeks() != 0) return 1;
  show_fit_row();
  return 0;
}
