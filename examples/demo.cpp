// Shows the main job of quotarch end to end; grows with each part of the client.
//
// Today: the local Black-Scholes calculator on one option, and one row of the vendor's FIT coding
// (the packing of streaming ticks and flat-file blocks) decoded.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/version.h"
#include "vexa/codec/fit.h"
#include "vexa/greeks/greeks.h"

namespace {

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

int main() {
  std::printf("quotarch %.*s\n", static_cast<int>(quotarch::version().size()),
              quotarch::version().data());
  if (show_greeks() != 0) return 1;
  show_fit_row();
  return 0;
}
