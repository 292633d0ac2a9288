#pragma once

// The column types of a flat-file blob: a code from the blob header, its column name and
// whether the column holds a scaled price.

#include <cstdint>
#include <string>
#include <string_view>

namespace quotarch::flatfiles::datatype {

// One enumerator per known code; Unknown keeps every other code.
enum class Kind : std::uint8_t {
  Date, MsOfDay, Correction, PriceType, MsOfDay2,
  BidSize, BidExchange, Bid, BidCondition, AskSize, AskExchange, Ask, AskCondition,
  Midpoint, Vwap, Qwap, Wap, OpenInterest,
  Sequence, Size, Condition, Price, Exchange, ConditionFlags, PriceFlags, VolumeType,
  RecordsBack, Volume, Count,
  Open, High, Low, Close, NetChange,
  ImpliedVol, BidImpliedVol, AskImpliedVol, UnderlyingPrice, IvError,
  ExtCondition1, ExtCondition2, ExtCondition3, ExtCondition4,
  Unknown,
};

// The code that marks the price-type column.
inline constexpr std::int32_t kPriceTypeCode = 4;

class DataType {
 public:
  // The type of a header code; codes outside the table give Unknown(code).
  static DataType from_code(std::int32_t code) noexcept;

  Kind kind() const noexcept { return kind_; }
  std::int32_t code() const noexcept { return code_; }
  bool is_price() const noexcept;
  // The column name; Unknown(code) builds "unknown_{code}".
  std::string name() const;
  // The constant name of a known kind; empty for Unknown.
  std::string_view known_name() const noexcept;

  friend bool operator==(const DataType&, const DataType&) = default;

 private:
  DataType(Kind kind, std::int32_t code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::int32_t code_;
};

}  // namespace quotarch::flatfiles::datatype

namespace quotarch::flatfiles {
using datatype::DataType;
}
