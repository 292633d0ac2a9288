#include "vexa/greeks/greeks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "vexa/right/right.h"

namespace vexa::greeks {

namespace {

constexpr double kInvSqrt2Pi = 0.3989422804014327;

double norm_pdf(double x) noexcept {
  return kInvSqrt2Pi * std::exp(-x * x / 2.0);
}

// Abramowitz-Stegun 26.2.17. N(-d) is always evaluated at -d (not as 1 - N(d)), so at 0 both
// sides give 1 - phi(0) * P(1) = 0.5000000005.
double norm_cdf(double x) noexcept {
  constexpr double p = 0.2316419;
  constexpr double b1 = 0.319381530;
  constexpr double b2 = -0.356563782;
  constexpr double b3 = 1.781477937;
  constexpr double b4 = -1.821255978;
  constexpr double b5 = 1.330274429;
  auto poly = [&](double k) { return k * (b1 + k * (b2 + k * (b3 + k * (b4 + k * b5)))); };
  if (x >= 0.0) return 1.0 - norm_pdf(x) * poly(1.0 / (1.0 + p * x));
  return norm_pdf(x) * poly(1.0 / (1.0 - p * x));
}

// Clamps to [lo, hi]; a NaN passes through unchanged.
double clamp_keep_nan(double v, double lo, double hi) noexcept {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// The parts of the model that do not depend on the volatility, computed once per option so that
// the implied-volatility solve pays only for the volatility terms of each probe. Every value goes
// through here, so a solve and a single evaluation give the same bits.
class Model {
 public:
  Model(bool is_call, double s, double k, double r, double q, double t) noexcept
      : is_call_(is_call),
        s_(s),
        k_(k),
        r_(r),
        q_(q),
        t_(t),
        dq_(std::exp(-q * (t > 0.0 ? t : 0.0))),
        dr_(std::exp(-r * (t > 0.0 ? t : 0.0))),
        log_moneyness_(std::log(s / k)),
        sqrt_t_(std::sqrt(t)) {}

  // max(S*Dq - K*Dr, 0) for a call, the mirror for a put, discounted over max(T, 0).
  double intrinsic() const noexcept {
    const double forward_leg = s_ * dq_;
    const double strike_leg = k_ * dr_;
    return std::max(is_call_ ? forward_leg - strike_leg : strike_leg - forward_leg, 0.0);
  }

  // What the value tends to as the volatility grows without bound: S*Dq for a call, K*Dr for a
  // put. No finite volatility reaches it.
  double upper_bound() const noexcept { return is_call_ ? s_ * dq_ : k_ * dr_; }

  bool degenerate(double sigma) const noexcept { return sigma <= 0.0 || t_ <= 0.0; }

  double value(double sigma) const noexcept {
    if (degenerate(sigma)) return intrinsic();
    const double sig_sqrt_t = sigma * sqrt_t_;
    const double d1 = d1_of(sigma, sig_sqrt_t);
    const double d2 = d1 - sig_sqrt_t;
    if (is_call_) return s_ * dq_ * norm_cdf(d1) - k_ * dr_ * norm_cdf(d2);
    return k_ * dr_ * norm_cdf(-d2) - s_ * dq_ * norm_cdf(-d1);
  }

  GreeksResult bundle(double sigma) const noexcept;

 private:
  // As the volatility or the time left goes to 0, N(d1) and N(d2) go to 1 in the money (the
  // forward leg S*Dq above the strike leg K*Dr for a call, below it for a put) and to 0 out of
  // it, so delta tends to Dq (call) or -Dq (put) and dual delta to -Dr or Dr, else both to 0. At
  // the money they jump between the two: no value is the limit, and both are NaN.
  void zero_volatility_deltas(GreeksResult& g) const noexcept {
    const double forward_leg = s_ * dq_;
    const double strike_leg = k_ * dr_;
    if (forward_leg == strike_leg) {
      g.delta = g.dual_delta = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if ((forward_leg > strike_leg) != is_call_) return;  // out of the money: 0 and 0
    g.delta = is_call_ ? dq_ : -dq_;
    g.dual_delta = is_call_ ? -dr_ : dr_;
  }

  double d1_of(double sigma, double sig_sqrt_t) const noexcept {
    return (log_moneyness_ + (r_ - q_ + sigma * sigma / 2.0) * t_) / sig_sqrt_t;
  }

  bool is_call_;
  double s_, k_, r_, q_, t_;
  double dq_, dr_;  // e^(-q T) and e^(-r T)
  double log_moneyness_;
  double sqrt_t_;
};

GreeksResult Model::bundle(double sigma) const noexcept {
  GreeksResult g{};
  if (degenerate(sigma)) {
    g.value = intrinsic();
    g.iv = sigma;
    zero_volatility_deltas(g);
    return g;
  }
  const double s = s_, k = k_, r = r_, q = q_, t = t_, dq = dq_, dr = dr_, sqrt_t = sqrt_t_;
  const double sig_sqrt_t = sigma * sqrt_t;
  const double d1 = d1_of(sigma, sig_sqrt_t);
  const double d2 = d1 - sig_sqrt_t;
  const double n_d1 = norm_cdf(d1);
  const double n_d2 = norm_cdf(d2);
  const double n_md1 = norm_cdf(-d1);
  const double n_md2 = norm_cdf(-d2);
  const double pdf_d1 = norm_pdf(d1);
  const double pdf_d2 = norm_pdf(d2);
  const double x = 2.0 * (r - q) * t - d2 * sig_sqrt_t;
  const double decay = -s * dq * pdf_d1 * sigma / (2.0 * sqrt_t);

  if (is_call_) {
    g.value = s * dq * n_d1 - k * dr * n_d2;
    g.delta = dq * n_d1;
    g.theta = (decay + q * s * dq * n_d1 - r * k * dr * n_d2) / 365.0;
    g.rho = k * t * dr * n_d2;
    g.charm = q * dq * n_d1 - dq * pdf_d1 * x / (2.0 * t * sig_sqrt_t);
    g.dual_delta = -dr * n_d2;
    g.epsilon = -s * t * dq * n_d1;
  } else {
    g.value = k * dr * n_md2 - s * dq * n_md1;
    g.delta = dq * (n_d1 - 1.0);
    g.theta = (decay - q * s * dq * n_md1 + r * k * dr * n_md2) / 365.0;
    g.rho = -k * t * dr * n_md2;
    g.charm = -q * dq * n_md1 - dq * pdf_d1 * x / (2.0 * t * sig_sqrt_t);
    g.dual_delta = dr * n_md2;
    g.epsilon = s * t * dq * n_md1;
  }
  g.gamma = dq * pdf_d1 / (s * sig_sqrt_t);
  g.vega = s * dq * pdf_d1 * sqrt_t;
  g.iv = sigma;
  g.iv_error = 0.0;
  g.vanna = -dq * pdf_d1 * d2 / sigma;
  g.vomma = g.vega * d1 * d2 / sigma;
  g.veta =
      -s * dq * pdf_d1 * sqrt_t * (q + (r - q) * d1 / sig_sqrt_t - (1.0 + d1 * d2) / (2.0 * t));
  g.vera = -k * t * sqrt_t * dr * pdf_d2;
  g.speed = -(g.gamma / s) * (d1 / sig_sqrt_t + 1.0);
  g.zomma = g.gamma * (d1 * d2 - 1.0) / sigma;
  g.color = -dq * pdf_d1 / (2.0 * s * t * sig_sqrt_t) * (2.0 * q * t + 1.0 + d1 * x / sig_sqrt_t);
  g.ultima = clamp_keep_nan(
      -(g.vega / (sigma * sigma)) * (d1 * d2 * (1.0 - d1 * d2) + d1 * d1 + d2 * d2), -100.0, 100.0);
  g.d1 = d1;
  g.d2 = d2;
  g.dual_gamma = dr * pdf_d2 / (k * sig_sqrt_t);
  if (!std::isfinite(g.epsilon)) g.epsilon = 0.0;
  const double lambda = s * g.delta / g.value;
  g.lambda = std::abs(g.value) > 2.220446049250313e-16 && std::isfinite(lambda) ? lambda : 0.0;
  return g;
}

}  // namespace

double value(bool is_call, double s, double k, double sigma, double r, double q,
             double t) noexcept {
  return Model(is_call, s, k, r, q, t).value(sigma);
}

GreeksResult compute_full_bundle_with_iv(bool is_call, double s, double k, double sigma, double r,
                                         double q, double t) noexcept {
  return Model(is_call, s, k, r, q, t).bundle(sigma);
}

std::pair<double, double> iv_bisection(bool is_call, double s, double k, double r, double q,
                                       double t, double price) noexcept {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  const Model model(is_call, s, k, r, q, t);
  const double lower_bound = model.intrinsic();
  if (lower_bound > price) return {0.0, clamp_keep_nan((lower_bound - price) / price, -100.0, 100.0)};
  // Above the model's reach no volatility prices the option; the bracket's last probe would be a
  // number that was never a solution.
  if (!(price < model.upper_bound())) return {kNone, kNone};
  double hi = 0.5;
  double step = 0.2;
  bool bracketed = false;
  for (int i = 0; i < 32 && !bracketed; ++i) {
    hi += step;
    bracketed = model.value(hi) > price;
    step *= 2.0;
  }
  if (!bracketed) return {kNone, kNone};
  double lo = 0.0;
  double sigma = 0.5;  // the first probe is 0.5 whatever the bracket
  for (int i = 0; i < 128; ++i) {
    const double v = model.value(sigma);
    if (std::abs(v - price) < 0.001) return {sigma, clamp_keep_nan((v - price) / price, -100.0, 100.0)};
    if (v > price) {
      hi = sigma;
      sigma = (lo + sigma) / 2.0;
    } else {
      lo = sigma;
      sigma = (hi + sigma) / 2.0;
    }
  }
  return {sigma, clamp_keep_nan((model.value(sigma) - price) / price, -100.0, 100.0)};
}

std::optional<InputFault> input_fault(double spot, double strike, double rate, double div_yield,
                                      double tte, double option_price) noexcept {
  constexpr std::string_view kFinite = "a finite number";
  constexpr std::string_view kPositive = "a finite number greater than 0";
  // `!(x > 0)` also catches a NaN.
  if (!std::isfinite(spot) || !(spot > 0.0)) return InputFault{"spot", kPositive, spot};
  if (!std::isfinite(strike) || !(strike > 0.0)) return InputFault{"strike", kPositive, strike};
  const std::pair<std::string_view, double> others[] = {
      {"rate", rate}, {"div_yield", div_yield}, {"tte", tte}, {"option_price", option_price}};
  for (const auto& [name, v] : others) {
    if (!std::isfinite(v)) return InputFault{name, kFinite, v};
  }
  return std::nullopt;
}

namespace {

// Steps shared by both entry points: the numbers, the side, then the solve unless there is
// nothing to solve.
struct Solved {
  bool is_call;
  bool solved;  // false without time or a price: iv and iv_error are then NaN
  double iv;
  double iv_error;
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

error::Result<Solved> solve(double spot, double strike, double rate, double div_yield, double tte,
                            double option_price, std::string_view right) {
  if (const auto fault = input_fault(spot, strike, rate, div_yield, tte, option_price)) {
    char shown[32];
    const auto end = std::to_chars(shown, shown + sizeof shown, fault->value).ptr;
    // The argument's name and requirement are this file's constants; the number is formatted here.
    return unexpected(error::Error::config({error::ours(fault->argument), " must be ",
                                            error::ours(fault->requirement), ", got ",
                                            error::ours(std::string_view(shown, end))}));
  }
  auto side = right::parse_right_strict(right);
  if (!side) return unexpected(std::move(side).error());
  const bool is_call = *side == right::Right::Call;
  // Without time or a price there is nothing to solve: no volatility, not an exact one.
  if (tte <= 0.0 || option_price <= 0.0) return Solved{is_call, false, kNone, kNone};
  const auto [iv, iv_error] =
      iv_bisection(is_call, spot, strike, rate, div_yield, tte, option_price);
  return Solved{is_call, true, iv, iv_error};
}

}  // namespace

error::Result<GreeksResult> all_greeks(double spot, double strike, double rate, double div_yield,
                                       double tte, double option_price, std::string_view right) {
  auto solved = solve(spot, strike, rate, div_yield, tte, option_price, right);
  if (!solved) return unexpected(std::move(solved).error());
  if (!solved->solved) {
    // The bundle at no volatility: the intrinsic value, the deltas' limits, the other Greeks 0;
    // and no volatility claimed.
    GreeksResult g =
        compute_full_bundle_with_iv(solved->is_call, spot, strike, 0.0, rate, div_yield, tte);
    g.iv = solved->iv;
    g.iv_error = solved->iv_error;
    return g;
  }
  if (std::isnan(solved->iv)) {
    // No volatility prices the option, so no Greek describes it.
    return GreeksResult{kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                        kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                        kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  }
  GreeksResult g =
      compute_full_bundle_with_iv(solved->is_call, spot, strike, solved->iv, rate, div_yield, tte);
  g.iv_error = solved->iv_error;
  return g;
}

error::Result<std::pair<double, double>> implied_volatility(double spot, double strike, double rate,
                                                            double div_yield, double tte,
                                                            double option_price,
                                                            std::string_view right) {
  auto solved = solve(spot, strike, rate, div_yield, tte, option_price, right);
  if (!solved) return unexpected(std::move(solved).error());
  return std::pair{solved->iv, solved->iv_error};
}

}  // namespace vexa::greeks
