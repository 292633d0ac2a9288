#pragma once

// European option Greeks and implied volatility, Black-Scholes-Merton with a continuous dividend
// yield. The normal distribution function is the Abramowitz-Stegun polynomial 26.2.17 rather than
// an exact error function, so results differ from an exact model from about the seventh
// significant digit on; every caller of this module gets the same bits.
//
// All functions are pure and may be called from any thread at once.

#include <optional>
#include <string_view>
#include <utility>

#include "vexa/error/error.h"

namespace vexa::greeks {

// The full bundle, in this order. theta is per calendar day; vega, rho and vera are per unit
// (1.0) of volatility or rate.
struct GreeksResult {
  double value;
  double delta;
  double gamma;
  double theta;
  double vega;
  double rho;
  double iv;
  double iv_error;  // the solver's relative pricing error (0 from compute_full_bundle_with_iv)
  double vanna;
  double charm;
  double vomma;
  double veta;
  double vera;
  double speed;
  double zomma;
  double color;
  double ultima;  // clamped to [-100, 100]
  double d1;
  double d2;
  double dual_delta;
  double dual_gamma;
  double epsilon;  // 0 when not finite
  double lambda;   // spot * delta / value; 0 when value is ~0 or the quotient is not finite
};

// What the entry points refuse: every number must be finite, and spot and strike greater than 0.
// A time or price of 0 or less is not refused (no solve runs, see all_greeks).
struct InputFault {
  std::string_view argument;     // "spot", "strike", "rate", "div_yield", "tte" or "option_price"
  std::string_view requirement;  // "a finite number" or "a finite number greater than 0"
  double value;
};
// The first refused argument in parameter order, or nullopt when all six are usable.
std::optional<InputFault> input_fault(double spot, double strike, double rate, double div_yield,
                                      double tte, double option_price) noexcept;

// Solves the implied volatility from `option_price`, then computes every Greek with it.
// The numbers are checked first (input_fault): a refused one fails with a Config error
// "{argument} must be {requirement}, got {value}". `right` is then parsed by
// vexa::right::parse_right; "both" and "*" are refused, as a bundle needs one side. With tte <= 0
// or option_price <= 0 no solve runs: iv and iv_error are NaN (no volatility is claimed), and
// the rest is the bundle at no volatility (compute_full_bundle_with_iv: the intrinsic value,
// the deltas' limits, the other Greeks 0), as it is for a price below the lower bound, which
// gives iv 0 with the relative gap to that bound in iv_error. A price that no volatility
// reaches (at or above the no-arbitrage upper bound spot * e^(-q T) for a call,
// strike * e^(-r T) for a put) gives NaN in every field.
error::Result<GreeksResult> all_greeks(double spot, double strike, double rate, double div_yield,
                                       double tte, double option_price, std::string_view right);

// Only the solve of all_greeks: (iv, iv_error), both NaN for a price no volatility reaches, and
// both NaN with tte <= 0 or option_price <= 0, where nothing is solved (all_greeks then still
// gives the intrinsic-value bundle, with the same NaN iv and iv_error).
error::Result<std::pair<double, double>> implied_volatility(double spot, double strike, double rate,
                                                            double div_yield, double tte,
                                                            double option_price,
                                                            std::string_view right);

// ---- building blocks, exposed for the tests and the benchmarks ----

// The model value; with sigma <= 0 or t <= 0 the discounted intrinsic value (over max(t, 0)).
double value(bool is_call, double s, double k, double sigma, double r, double q, double t) noexcept;

// Bracketing (at most 32 values) and bisection (at most 128 + 1) for the volatility that prices
// the option within 0.001; returns (iv, relative pricing error clamped to [-100, 100]). A price
// below the no-arbitrage lower bound gives iv 0; a price at or above the upper bound, or one the
// bracket cannot pass, gives (NaN, NaN): no volatility was found. The inputs are the checked ones
// of the entry points.
std::pair<double, double> iv_bisection(bool is_call, double s, double k, double r, double q,
                                       double t, double price) noexcept;

// Every field for a given volatility, with iv = sigma and iv_error = 0. With sigma <= 0 or t <= 0
// the limits at no volatility: value the intrinsic value (over max(t, 0)); delta and dual_delta
// e^(-q t) and -e^(-r t) for a call in the money (s * e^(-q t) above k * e^(-r t)), -e^(-q t)
// and e^(-r t) for a put in the money (below), 0 out of the money, NaN at the money (where they
// jump); every other Greek 0.
GreeksResult compute_full_bundle_with_iv(bool is_call, double s, double k, double sigma, double r,
                                         double q, double t) noexcept;

}  // namespace vexa::greeks
