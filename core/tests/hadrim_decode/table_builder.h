#pragma once

// Cells and tables built directly as structs, so a test shows the exact cells it feeds in.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "proto/response.h"

namespace quotarch::hadrim::decode::testing {

using proto::DataTable;
using proto::DataValue;

inline DataValue text(std::string s) {
  return DataValue{proto::data_value::DataType(std::move(s))};
}
inline DataValue num(std::int64_t n) {
  return DataValue{proto::data_value::DataType(n)};
}
inline DataValue price(std::int32_t value, std::int32_t type) {
  return DataValue{proto::data_value::DataType(proto::Price{value, type})};
}
inline DataValue ts(std::int64_t epoch_ms, std::int32_t zone = 0) {
  return DataValue{proto::data_value::DataType(proto::ZonedDateTime{epoch_ms, zone})};
}
inline DataValue null() {
  return DataValue{proto::data_value::DataType(proto::data_value::NullValue{})};
}
inline DataValue unset() {
  return DataValue{};
}

inline DataTable table(std::vector<std::string> headers,
                       std::initializer_list<std::vector<DataValue>> rows = {}) {
  DataTable t;
  t.headers = std::move(headers);
  for (const auto& row : rows) t.data_table.push_back(proto::DataValueList{row});
  return t;
}

// A table of `rows` empty rows (no cells at all).
inline DataTable empty_rows(std::vector<std::string> headers, std::size_t rows) {
  DataTable t;
  t.headers = std::move(headers);
  t.data_table.resize(rows);
  return t;
}

// 2024-01-02 14:30:00 UTC, 09:30 Eastern standard time.
inline constexpr std::int64_t kJan2Open = 1'704'205'800'000;
// 2024-07-01 13:30:00 UTC, 09:30 Eastern daylight time.
inline constexpr std::int64_t kJul1Open = 1'719'840'600'000;
inline constexpr std::int32_t kOpenMs = 34'200'000;

}  // namespace quotarch::hadrim::decode::testing
