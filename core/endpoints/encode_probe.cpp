// Test-only: encodes requests described in JSON, so that tests written in another language can
// compare our bytes with an independent protobuf implementation.
//
// stdin:  [{"endpoint": "option_history_quote", "query_info": {...}, "params": {...}}, ...]
//         Every message is an object keyed by field name; a missing key or null leaves the field
//         unset (or empty), and "query_info"/"params" null leave the envelope field unset.
// stdout: {"results": [{"request_type", "path", "hex", "encoded_len", "fields"}, ...]} (fields:
//         the names of the parameter message's fields, in order)
//         or {"error": "..."} with exit code 1.
//
// A case {"builder": "option_history_quote", "required": {...}, "set": {...}} instead makes the
// endpoint's builder from the required parameters, calls the setters named in "set" in that
// order, and encodes the parameter message the request would send: {"hex", "fields", "label",
// "path"} (label: the endpoint's name in logs and metrics),
// or {"error": "..."} (without exiting) when building the parameters fails.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "hadrim/endpoints/parsed_endpoints_generated.h"
#include "proto/beta_endpoints.h"

namespace {

using nlohmann::json;
using namespace quotarch::proto;

template <Message M>
void fill(M& m, const json& j);

void assign(std::string& dst, const json& v) {
  dst = v.get<std::string>();
}
void assign(std::vector<std::string>& dst, const json& v) {
  dst = v.get<std::vector<std::string>>();
}
void assign(StringMap& dst, const json& v) {
  for (const auto& [k, val] : v.items()) dst.emplace(k, val.get<std::string>());
}
template <class T>
void assign(std::optional<T>& dst, const json& v) {
  if (v.is_null()) return;
  if constexpr (Message<T>) {
    fill(dst.emplace(), v);
  } else {
    dst = v.get<T>();
  }
}

template <Message M>
void fill(M& m, const json& j) {
  if (!j.is_object()) throw std::runtime_error(std::string(M::kName) + ": expected an object");
  std::size_t known = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (auto it = j.find(f.name); it != j.end()) {
                ++known;
                assign(m.*(f.member), *it);
              }
            }(),
            ...);
      },
      M::fields());
  if (known != j.size()) {
    throw std::runtime_error(std::string(M::kName) + ": unknown field in " + j.dump());
  }
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

template <class M>
json field_names() {
  json names = json::array();
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, M::fields());
  return names;
}

template <class Req>
json encode_case(const json& c) {
  Req req;
  if (auto q = c.find("query_info"); q != c.end() && !q->is_null())
    fill(req.query_info.emplace(), *q);
  if (auto p = c.find("params"); p != c.end() && !p->is_null()) fill(req.params.emplace(), *p);
  std::vector<std::uint8_t> out;
  VectorSink sink(out);
  auto ok = encode(req, sink);
  if (!ok) throw std::runtime_error(ok.error().to_string());
  using Params = typename decltype(req.params)::value_type;
  return json{{"hex", to_hex(out)}, {"encoded_len", encoded_len(req)}, {"fields", field_names<Params>()}};
}

json encode_one(const json& c) {
  const auto name = c.at("endpoint").get<std::string>();
  const auto* info = beta_kestrium::find_endpoint(name);
  if (info == nullptr) throw std::runtime_error("unknown endpoint " + name);
  json r;
#define QUOTARCH_PROBE_CASE(endpoint, Method, RequestT, Params, Layout) \
  if (name == #endpoint) r = encode_case<RequestT>(c);
  QUOTARCH_BETA_ENDPOINTS(QUOTARCH_PROBE_CASE)
#undef QUOTARCH_PROBE_CASE
  r["request_type"] = info->request_type;
  r["path"] = info->path;
  return r;
}

// The value of one builder parameter, by its type in the endpoint table.
namespace param {
namespace ep = quotarch::hadrim::endpoints;
std::string text(const json& v) { return v.get<std::string>(); }
ep::SymbolInput symbols(const json& v) { return ep::SymbolInput{v.get<std::vector<std::string>>()}; }
std::int32_t i32(const json& v) { return v.get<std::int32_t>(); }
double f64(const json& v) { return v.get<double>(); }
bool boolean(const json& v) { return v.get<bool>(); }
}  // namespace param
#define QUOTARCH_PROBE_PARAM_text param::text
#define QUOTARCH_PROBE_PARAM_symbols param::symbols
#define QUOTARCH_PROBE_PARAM_i32 param::i32
#define QUOTARCH_PROBE_PARAM_f64 param::f64
#define QUOTARCH_PROBE_PARAM_bool param::boolean

// The parameter message a builder's request would send.
template <class B>
json builder_case(const B& b) {
  auto params = B::build_params(b.params());
  if (!params) return json{{"error", params.error().to_string()}};
  std::vector<std::uint8_t> out;
  VectorSink sink(out);
  auto ok = encode(*params, sink);
  if (!ok) throw std::runtime_error(ok.error().to_string());
  return json{{"hex", to_hex(out)},
              {"fields", field_names<std::remove_cvref_t<decltype(*params)>>()},
              {"label", B::kEndpoint},
              {"path", std::string(beta_kestrium::endpoint_info(B::kId).path)}};
}

// "set" is a list of [setter, value] pairs, applied in order (a setter may come twice).
json builder_one(const json& c) {
  namespace ep = quotarch::hadrim::endpoints;
  const auto name = c.at("builder").get<std::string>();
  const json required = c.value("required", json::object());
  const json set = c.value("set", json::array());
#define QUOTARCH_PROBE_REQUIRED(param_name, type) \
  if (auto it = required.find(#param_name); it != required.end()) \
    p.param_name = QUOTARCH_PROBE_PARAM_##type(*it);
#define QUOTARCH_PROBE_SETTER(param_name, type) \
  if (setter == #param_name) return std::move(b).param_name(QUOTARCH_PROBE_PARAM_##type(v));
#define QUOTARCH_PROBE_BUILDER(endpoint, Builder)                                          \
  if (name == #endpoint) {                                                                 \
    ep::Builder::Params p{};                                                               \
    QUOTARCH_HADRIM_REQUIRED_##endpoint(QUOTARCH_PROBE_REQUIRED)                         \
    ep::Builder builder(nullptr, std::move(p));                                            \
    for (const auto& pair : set) {                                                         \
      const auto setter = pair.at(0).get<std::string>();                                   \
      const json& v = pair.at(1);                                                          \
      builder = [&](ep::Builder b) -> ep::Builder {                                        \
        if (setter == "timeout")                                                           \
          return std::move(b).timeout(                                                     \
              quotarch::config::Duration::from_millis(v.get<std::uint64_t>()));            \
        QUOTARCH_HADRIM_SETTERS_##endpoint(QUOTARCH_PROBE_SETTER)                        \
        throw std::runtime_error(#endpoint ": no setter " + setter);                       \
      }(std::move(builder));                                                               \
    }                                                                                      \
    return builder_case(builder);                                                          \
  }
  QUOTARCH_HADRIM_BUILDERS(QUOTARCH_PROBE_BUILDER)
#undef QUOTARCH_PROBE_BUILDER
#undef QUOTARCH_PROBE_SETTER
#undef QUOTARCH_PROBE_REQUIRED
  throw std::runtime_error("unknown builder " + name);
}

}  // namespace

int main() {
  try {
    const std::string input{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    const json cases = json::parse(input);
    json results = json::array();
    for (const auto& c : cases)
      results.push_back(c.contains("builder") ? builder_one(c) : encode_one(c));
    std::cout << json{{"results", results}}.dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cout << json{{"error", e.what()}}.dump() << "\n";
    return 1;
  }
}
