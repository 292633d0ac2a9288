// The checks of the builder-body tests (builder_bodies.h), compiled once for the three units
// that run them over their share of the rows.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "builder_bodies.h"

namespace quotarch::python::client::builder_bodies {

using nlohmann::json;

namespace {

// Every value a slot can hold, each in the form the wire carries, so that no normalisation can
// hide a lost or misplaced value.
const std::map<std::string_view, Value>& wire_values() {
  static const std::map<std::string_view, Value> v{
      {"symbol", std::string("SPY")},
      {"symbols", std::vector<std::string>{"AAPL", "MSFT"}},
      {"expiration", std::string("20240119")},
      {"date", std::string("20240102")},
      {"start_date", std::string("20240101")},
      {"end_date", std::string("20240103")},
      {"time_of_day", std::string("10:30:00.000")},
      {"request_type", std::string("trade")},
      {"year", std::string("2024")},
      {"strike", std::string("470.000")},
      {"right", std::string("call")},
      {"interval", std::string("1m")},
      {"start_time", std::string("10:00:00")},
      {"end_time", std::string("11:00:00")},
      {"venue", std::string("utp_cta")},
      {"rate_type", std::string("sonia")},
      {"version", std::string("1")},
      {"min_time", std::string("10:15:00")},
      {"max_dte", std::int32_t{7}},
      {"strike_range", std::int32_t{3}},
      {"annual_dividend", 1.5},
      {"rate_value", 0.05},
      {"stock_price", 480.25},
      {"exclusive", false},
      {"underlyer_use_nbbo", true},
      {"use_market_value", true},
  };
  return v;
}

// A value as the decoded request shows it.
struct AsJson {
  json operator()(std::monostate) const { return nullptr; }
  json operator()(const std::string& s) const { return s; }
  json operator()(const std::vector<std::string>& s) const { return s; }
  json operator()(std::int32_t i) const { return i; }
  json operator()(std::uint64_t i) const { return i; }
  json operator()(double d) const { return d; }
  json operator()(bool b) const { return b; }
};

// What the decoded parameters hold for `slot`: null when it is not on the wire. A repeated text
// field holding one text gives that text.
json on_wire(const json& params, const test_rows::Slot& slot, const json& expected) {
  const json* at = &params;
  if (slot.contract) {
    if (!params.contains("contract")) return nullptr;
    at = &params["contract"];
  }
  const auto it = at->find(std::string(slot.name));
  if (it == at->end()) return nullptr;
  if (it->is_array() && expected.is_string() && it->size() == 1) return (*it)[0];
  return *it;
}

// The names on the wire, those of the contract included.
std::set<std::string> names_on_wire(const json& params) {
  std::set<std::string> out;
  for (const auto& [k, v] : params.items()) {
    if (k != "contract") out.insert(k);
  }
  if (params.contains("contract")) {
    for (const auto& [k, v] : params["contract"].items()) out.insert(k);
  }
  return out;
}

}  // namespace

std::string run_ended(asio::awaitable<std::string> request) {
  auto r = runtime::block_on(std::move(request));
  if (!r) return r.error().message.str();
  return std::move(*r);
}

json BuilderBodies::decoded_calls() {
  return hadrim("calls", {{"clear", true}, {"decode", true}});
}

void BuilderBodies::check_share(std::span<const test_rows::Row> rows, std::size_t share) {
  const Handle handle = client_;
  for (std::size_t place = share; place < rows.size(); place += kShares) {
    const auto& row = rows[place];
    SCOPED_TRACE(std::string(row.name));
    // The state with every slot set, then the state with only the required ones; timeout_ms
    // (the slot after them) absent in both.
    std::vector<Value> full, bare;
    for (std::size_t i = 0; i < row.slots.size(); ++i) {
      const auto found = wire_values().find(row.slots[i].name);
      ASSERT_NE(found, wire_values().end()) << row.slots[i].name << " has no wire value";
      full.push_back(found->second);
      bare.push_back(i < row.required ? found->second : Value{});
    }
    full.emplace_back();
    bare.emplace_back();
    // A run takes its copy of the state (the symbol list is moved into the request).
    for (auto state : {full, bare}) ASSERT_EQ(row.run(handle, state.data()), "");
    const json calls = decoded_calls();
    ASSERT_EQ(calls.size(), 2u);
    std::set<std::string> expected_names;
    for (const auto& s : row.fixed) expected_names.insert(std::string(s.name));
    for (const auto& [call, state] :
         {std::pair{&calls[0], &full}, std::pair{&calls[1], &bare}}) {
      EXPECT_EQ((*call)["method"].get<std::string>(), row.method);
      const json& params = (*call)["params"];
      std::set<std::string> names = expected_names;
      for (std::size_t i = 0; i < row.slots.size(); ++i) {
        const auto& slot = row.slots[i];
        const json want = (*state)[i].index() == 0 ? json::parse(slot.default_json)
                                                   : std::visit(AsJson{}, (*state)[i]);
        EXPECT_EQ(on_wire(params, slot, want), want) << slot.name << " in " << params.dump();
        if (!want.is_null()) names.insert(std::string(slot.name));
      }
      for (const auto& slot : row.fixed) {
        const json want = json::parse(slot.default_json);
        EXPECT_EQ(on_wire(params, slot, want), want) << slot.name << " in " << params.dump();
      }
      // Nothing else: a field that no set value fills stays off the wire.
      EXPECT_EQ(names_on_wire(params), names) << params.dump();
    }
  }
}

}  // namespace quotarch::python::client::builder_bodies
