// Test-only: encodes requests described in JSON, so that tests written in another language can
// compare our bytes with an independent protobuf implementation.
//
// stdin:  [{"endpoint": "option_history_quote", "query_info": {...}, "params": {...}}, ...]
//         Every message is an object keyed by field name; a missing key or null leaves the field
//         unset (or empty), and "query_info"/"params" null leave the envelope field unset.
// stdout: {"results": [{"request_type", "path", "hex", "encoded_len", "fields"}, ...]} (fields:
//         the names of the parameter message's fields, in order)
//         or {"error": "..."} with exit code 1.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : out) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  json names = json::array();
  using Params = typename decltype(req.params)::value_type;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, Params::fields());
  return json{{"hex", hex}, {"encoded_len", encoded_len(req)}, {"fields", names}};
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

}  // namespace

int main() {
  try {
    const std::string input{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    const json cases = json::parse(input);
    json results = json::array();
    for (const auto& c : cases) results.push_back(encode_one(c));
    std::cout << json{{"results", results}}.dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cout << json{{"error", e.what()}}.dump() << "\n";
    return 1;
  }
}
