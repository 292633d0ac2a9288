#include "vexa/greeks/greeks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace vexa::greeks {
namespace {

// The reference figures are rounded to 10 decimals, so they hold to 5e-11; any wrong term in a
// formula moves a value far more than that.
constexpr double kRefTol = 6e-11;

struct Expect {
  const char* field;
  double GreeksResult::*member;
  double want;
};

#define FIELD(name) #name, &GreeksResult::name

TEST(Bundle, CallReferenceValues) {
  const GreeksResult g = compute_full_bundle_with_iv(true, 100, 100, 0.2, 0.05, 0.0, 1.0);
  const Expect table[] = {
      {FIELD(value), 10.4505756193},
      {FIELD(delta), 0.6368305905},
      {FIELD(gamma), 0.0187620173},
      {FIELD(theta), -0.0175726785},
      {FIELD(vega), 37.5240346917},
      {FIELD(rho), 53.2324834262},
      {FIELD(iv), 0.2},
      {FIELD(iv_error), 0.0},
      {FIELD(vanna), -0.2814302602},
      {FIELD(charm), -0.0656670607},
      {FIELD(vomma), 9.8500591066},
      {FIELD(veta), 16.4636702210},
      {FIELD(vera), -37.5240346917},
      {FIELD(speed), -0.0005159555},
      {FIELD(zomma), -0.0888850572},
      {FIELD(color), -0.0105301822},
      {FIELD(ultima), -100.0},
      {FIELD(d1), 0.35},
      {FIELD(d2), 0.15},
      {FIELD(dual_delta), -0.5323248343},
      {FIELD(dual_gamma), 0.0187620173},
      {FIELD(epsilon), -63.6830590455},
      {FIELD(lambda), 6.0937369735},
  };
  for (const auto& e : table) EXPECT_NEAR(g.*e.member, e.want, kRefTol) << e.field;
}

TEST(Bundle, PutReferenceValues) {
  const GreeksResult g = compute_full_bundle_with_iv(false, 100, 110, 0.3, 0.03, 0.01, 0.25);
  const Expect table[] = {
      {FIELD(value), 12.0552741232},   {FIELD(delta), -0.6991766618},
      {FIELD(theta), -0.0236442246},   {FIELD(rho), -20.4932350758},
      {FIELD(vera), -4.3292306349},    {FIELD(dual_delta), 0.7452085482},
      {FIELD(epsilon), 17.4794165450}, {FIELD(lambda), -5.7997574726},
  };
  for (const auto& e : table) EXPECT_NEAR(g.*e.member, e.want, kRefTol) << e.field;
}

#undef FIELD

TEST(Bundle, FieldsInDeclaredOrder) {
  static_assert(sizeof(GreeksResult) == 23 * sizeof(double));
  const std::size_t offsets[] = {
      offsetof(GreeksResult, value),      offsetof(GreeksResult, delta),
      offsetof(GreeksResult, gamma),      offsetof(GreeksResult, theta),
      offsetof(GreeksResult, vega),       offsetof(GreeksResult, rho),
      offsetof(GreeksResult, iv),         offsetof(GreeksResult, iv_error),
      offsetof(GreeksResult, vanna),      offsetof(GreeksResult, charm),
      offsetof(GreeksResult, vomma),      offsetof(GreeksResult, veta),
      offsetof(GreeksResult, vera),       offsetof(GreeksResult, speed),
      offsetof(GreeksResult, zomma),      offsetof(GreeksResult, color),
      offsetof(GreeksResult, ultima),     offsetof(GreeksResult, d1),
      offsetof(GreeksResult, d2),         offsetof(GreeksResult, dual_delta),
      offsetof(GreeksResult, dual_gamma), offsetof(GreeksResult, epsilon),
      offsetof(GreeksResult, lambda),
  };
  for (std::size_t i = 0; i < std::size(offsets); ++i) EXPECT_EQ(offsets[i], i * sizeof(double));
}

// At no volatility (or no time) the bundle holds the limits: the intrinsic value, delta and dual
// delta as steps of the moneyness of the discounted legs (NaN at the money, where they jump),
// and every other Greek 0.
TEST(Bundle, NoVolatilityOrNoTimeGivesTheLimits) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool is_call;
    double s, k, sigma, r, q, t;
    double value, delta, dual_delta;
  };
  const double dq = std::exp(-0.02), dr = std::exp(-0.05);
  const Case cases[] = {
      // in the money: the discounted 1 (or -1)
      {true, 110, 100, 0.0, 0.05, 0.0, 1.0, 110 - 100 * dr, 1.0, -dr},
      {true, 110, 100, 0.0, 0.05, 0.02, 1.0, 110 * dq - 100 * dr, dq, -dr},
      {false, 90, 100, 0.0, 0.05, 0.02, 1.0, 100 * dr - 90 * dq, -dq, dr},
      {true, 110, 100, 0.2, 0.05, 0.0, 0.0, 10.0, 1.0, -1.0},    // at expiry, t counts as 0
      {false, 90, 100, 0.2, 0.05, 0.0, -1.0, 10.0, -1.0, 1.0},
      // out of the money
      {false, 110, 100, 0.0, 0.05, 0.0, 1.0, 0.0, 0.0, 0.0},
      {true, 90, 100, 0.2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      // spot = strike: the discounted legs decide, 100 against 100 * e^(-0.05)
      {false, 100, 100, 0.0, 0.05, 0.0, 1.0, 0.0, 0.0, 0.0},
      {true, 100, 100, 0.0, 0.05, 0.0, 1.0, 100 - 100 * dr, 1.0, -dr},
      // at the money: no limit
      {true, 100, 100, 0.2, 0.05, 0.0, 0.0, 0.0, nan, nan},
      {false, 100, 100, -0.1, 0.0, 0.0, 1.0, 0.0, nan, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.is_call ? "call " : "put ") << c.s << "/" << c.k
                                      << " sigma " << c.sigma << " q " << c.q << " t " << c.t);
    const GreeksResult g = compute_full_bundle_with_iv(c.is_call, c.s, c.k, c.sigma, c.r, c.q, c.t);
    EXPECT_DOUBLE_EQ(g.value, c.value);
    EXPECT_EQ(g.iv, c.sigma);
    for (const auto& [got, want] : {std::pair{g.delta, c.delta}, {g.dual_delta, c.dual_delta}}) {
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_DOUBLE_EQ(got, want);
      }
    }
    std::array<double, 23> fields{};
    std::memcpy(fields.data(), &g, sizeof g);
    for (std::size_t i : {2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22}) {
      EXPECT_EQ(fields[i], 0.0) << "field " << i;
    }
  }
  EXPECT_EQ(value(true, 110, 100, 0.2, 0.05, 0.0, -1.0), 10.0);  // t counts as 0
  EXPECT_EQ(value(false, 110, 100, 0.2, 0.05, 0.0, 0.0), 0.0);
}

TEST(ImpliedVolatility, ReferenceSolves) {
  const auto call = implied_volatility(100, 100, 0.05, 0.0, 1.0, 10.45, "C");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->first, 0.199981689453125);  // a bisection point, exact
  EXPECT_NEAR(call->second, -1.0666e-05, 5e-9);

  // Below the no-arbitrage bound: iv 0 and the relative gap to the bound.
  const auto put = implied_volatility(100, 110, 0.03, 0.01, 0.25, 5.0, "P");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->first, 0.0);
  const double bound = 110 * std::exp(-0.03 * 0.25) - 100 * std::exp(-0.01 * 0.25);
  EXPECT_DOUBLE_EQ(put->second, (bound - 5.0) / 5.0);
  EXPECT_NEAR(put->second, 0.88555, 1e-5);
}

// No volatility prices a call at or above S*e^(-qT) or a put at or above K*e^(-rT): the solve
// reports NaN rather than the bracket's last probe (858,993,459.5 with a small error).
TEST(ImpliedVolatility, UnreachablePriceIsNaNThroughout) {
  struct Case {
    const char* right;
    double spot, strike, rate, div_yield, tte, price;
  };
  const Case cases[] = {
      {"call", 100, 100, 0.05, 0.0, 1.0, 1000.0},
      {"call", 100, 100, 0.05, 0.0, 1.0, 101.0},  // 1 % above the bound
      {"call", 100, 100, 0.05, 0.0, 1.0, 100.0},  // the bound itself
      {"call", 100, 90, 0.0, 0.02, 0.5, 100 * std::exp(-0.02 * 0.5)},
      {"put", 100, 100, 0.05, 0.0, 1.0, 200.0},
      {"put", 100, 100, 0.05, 0.0, 1.0, 100 * std::exp(-0.05) + 1e-9},
  };
  for (const Case& c : cases) {
    const auto iv = implied_volatility(c.spot, c.strike, c.rate, c.div_yield, c.tte, c.price,
                                       c.right);
    ASSERT_TRUE(iv.has_value());
    EXPECT_TRUE(std::isnan(iv->first)) << c.right << " " << c.price << ": " << iv->first;
    EXPECT_TRUE(std::isnan(iv->second)) << c.right << " " << c.price << ": " << iv->second;
    const auto g = all_greeks(c.spot, c.strike, c.rate, c.div_yield, c.tte, c.price, c.right);
    ASSERT_TRUE(g.has_value());
    std::array<double, 23> fields{};
    std::memcpy(fields.data(), &*g, sizeof *g);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_TRUE(std::isnan(fields[i])) << c.right << " " << c.price << " field " << i;
    }
  }
  // Just below the bound a volatility exists and is found.
  const auto near = implied_volatility(100, 100, 0.05, 0.0, 1.0, 99.0, "call");
  ASSERT_TRUE(near.has_value());
  EXPECT_TRUE(std::isfinite(near->first) && near->first > 1.0);
  EXPECT_LT(std::abs(near->second), 1e-4);
  // A deep out-of-the-money price that the first probe already prices within the tolerance:
  // that probe is the answer, and its large relative error says how loose it is.
  const auto deep = implied_volatility(100, 1000, 0.0, 0.0, 1.0, 0.0001, "call");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->first, 0.5);
  EXPECT_GT(std::abs(deep->second), 0.1);
}

TEST(ImpliedVolatility, NumbersMustBeFiniteAndSpotAndStrikePositive) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double spot, strike, rate, div_yield, tte, price;
    const char* right;
    const char* text;
  };
  const Case cases[] = {
      {nan, 100, 0.05, 0, 1, 10, "c", "spot must be a finite number greater than 0, got nan"},
      {0, 100, 0.05, 0, 1, 10, "c", "spot must be a finite number greater than 0, got 0"},
      {-5, 100, 0.05, 0, 0, 10, "p", "spot must be a finite number greater than 0, got -5"},
      {inf, 100, 0.05, 0, 1, 10, "c", "spot must be a finite number greater than 0, got inf"},
      {100, 0, 0.05, 0, 1, 10, "c", "strike must be a finite number greater than 0, got 0"},
      {100, -inf, 0.05, 0, 1, 10, "c", "strike must be a finite number greater than 0, got -inf"},
      {100, 100, nan, 0, 1, 10, "c", "rate must be a finite number, got nan"},
      {100, 100, 0.05, inf, 1, 10, "c", "div_yield must be a finite number, got inf"},
      {100, 100, 0.05, 0, nan, 10, "c", "tte must be a finite number, got nan"},
      {100, 100, 0.05, 0, inf, 10, "c", "tte must be a finite number, got inf"},
      {100, 100, 0.05, 0, 1, nan, "c", "option_price must be a finite number, got nan"},
      {100, 100, 0.05, 0, 1, inf, "p", "option_price must be a finite number, got inf"},
      // The numbers are checked in parameter order, before the right.
      {0, nan, 0.05, 0, 1, 10, "both", "spot must be a finite number greater than 0, got 0"},
  };
  for (const Case& c : cases) {
    const std::string want = std::string("Configuration error: ") + c.text;
    const auto iv = implied_volatility(c.spot, c.strike, c.rate, c.div_yield, c.tte, c.price,
                                       c.right);
    ASSERT_FALSE(iv.has_value()) << c.text;
    EXPECT_EQ(iv.error().to_string(), want);
    const auto g = all_greeks(c.spot, c.strike, c.rate, c.div_yield, c.tte, c.price, c.right);
    ASSERT_FALSE(g.has_value()) << c.text;
    EXPECT_EQ(g.error().to_string(), want);
  }
  const auto fault = input_fault(100, 100, -0.5, -3, -1, -2);  // negative rates, time and price
  EXPECT_FALSE(fault.has_value());
}

TEST(ImpliedVolatility, ErrorIsClampedToHundred) {
  // A deep in-the-money call priced at almost nothing: the gap to the bound is huge.
  const auto [iv, iv_error] = iv_bisection(true, 1000, 1, 0.0, 0.0, 1.0, 0.001);
  EXPECT_EQ(iv, 0.0);
  EXPECT_EQ(iv_error, 100.0);
}

TEST(AllGreeks, SolvesThenComputesTheBundle) {
  const auto g = all_greeks(100, 100, 0.05, 0.0, 1.0, 10.45, "call");
  ASSERT_TRUE(g.has_value());
  const auto iv = implied_volatility(100, 100, 0.05, 0.0, 1.0, 10.45, "call");
  EXPECT_EQ(g->iv, iv->first);
  EXPECT_EQ(g->iv_error, iv->second);
  GreeksResult want = compute_full_bundle_with_iv(true, 100, 100, iv->first, 0.05, 0.0, 1.0);
  want.iv_error = iv->second;
  EXPECT_EQ(std::memcmp(&*g, &want, sizeof want), 0);

  const auto put = all_greeks(100, 110, 0.03, 0.01, 0.25, 12.0552741232, "PUT");
  ASSERT_TRUE(put.has_value());
  EXPECT_NEAR(put->iv, 0.3, 1e-4);
  EXPECT_LT(put->delta, 0.0);
}

TEST(AllGreeks, NoSolveWithoutTimeOrPrice) {
  struct Case {
    double tte;
    double price;
    double want_value;
  };
  const Case cases[] = {
      {0.0, 12.0, 10.0},                        // intrinsic, undiscounted
      {-1.0, 12.0, 10.0},                       // negative time counts as 0
      {1.0, 0.0, 110 - 100 * std::exp(-0.05)},  // discounted over tte
      {1.0, -3.0, 110 - 100 * std::exp(-0.05)},
  };
  for (const auto& c : cases) {
    const auto g = all_greeks(110, 100, 0.05, 0.0, c.tte, c.price, "c");
    ASSERT_TRUE(g.has_value());
    std::array<double, 23> fields{};
    std::memcpy(fields.data(), &*g, sizeof *g);
    EXPECT_DOUBLE_EQ(fields[0], c.want_value) << c.tte << " " << c.price;
    // Nothing is solved, so no volatility is claimed: not 0 "solved exactly"; the rest is the
    // bundle at no volatility: an in-the-money call's delta is 1, discounted.
    EXPECT_TRUE(std::isnan(g->iv) && std::isnan(g->iv_error)) << c.tte << " " << c.price;
    const double dr = std::exp(-0.05 * std::max(c.tte, 0.0));
    EXPECT_EQ(g->delta, 1.0);
    EXPECT_DOUBLE_EQ(g->dual_delta, -dr);
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (i != 6 && i != 7 && i != 19) {
        EXPECT_EQ(fields[i], 0.0) << "field " << i;
      }
    }
    const auto iv = implied_volatility(110, 100, 0.05, 0.0, c.tte, c.price, "c");
    ASSERT_TRUE(iv.has_value());
    EXPECT_TRUE(std::isnan(iv->first) && std::isnan(iv->second)) << c.tte << " " << c.price;
  }
}

TEST(AllGreeks, RightMustBeOneSide) {
  for (const char* text : {"both", "BOTH", "*"}) {
    const auto g = all_greeks(100, 100, 0.05, 0.0, 1.0, 10.45, text);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().to_string(),
              std::string("Configuration error: option right '") + text +
                  "' resolves to 'both' but this endpoint requires a single side (call or put)");
    EXPECT_FALSE(implied_volatility(100, 100, 0.05, 0.0, 1.0, 10.45, text).has_value());
  }
  const auto bad = implied_volatility(100, 100, 0.05, 0.0, 1.0, 10.45, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().view().find("invalid option right: 'x'"), std::string::npos);
  for (const char* text : {"C", "c", "Call", "P", "p", "pUT"}) {
    EXPECT_TRUE(all_greeks(100, 100, 0.05, 0.0, 1.0, 10.45, text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vexa::greeks
