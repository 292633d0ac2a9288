/*
 * Turns the column codes of a blob header into typed columns by way of one constant table.
 * from_code() finds the row by its code, and the resulting DataType keeps both the kind and the
 * code. The other methods then use the kind as a direct index into the same table, which works
 * only because the rows stand in enumerator order, checked at compile time.
 */
#include "flatfiles/datatype.h"

#include <array>

namespace quotarch::flatfiles::datatype {

namespace {

struct Known {
  std::int32_t code;
  Kind kind;
  std::string_view name;
  // Set where the column's integers are scaled by the row's price type; is_price() hands it on to
  // the row decoders.
  bool price;
};

// In enumerator order, so the table is also indexed by Kind.
constexpr std::array<Known, 43> kKnown = {{
    {0, Kind::Date, "date", false},
    {1, Kind::MsOfDay, "ms_of_day", false},
    {2, Kind::Correction, "correction", false},
    {4, Kind::PriceType, "price_type", false},
    {5, Kind::MsOfDay2, "ms_of_day2", false},
    {101, Kind::BidSize, "bid_size", false},
    {102, Kind::BidExchange, "bid_exchange", false},
    {103, Kind::Bid, "bid", true},
    {104, Kind::BidCondition, "bid_condition", false},
    {105, Kind::AskSize, "ask_size", false},
    {106, Kind::AskExchange, "ask_exchange", false},
    {107, Kind::Ask, "ask", true},
    {108, Kind::AskCondition, "ask_condition", false},
    {111, Kind::Midpoint, "midpoint", true},
    {112, Kind::Vwap, "vwap", true},
    {113, Kind::Qwap, "qwap", true},
    {114, Kind::Wap, "wap", true},
    {121, Kind::OpenInterest, "open_interest", false},
    {131, Kind::Sequence, "sequence", false},
    {132, Kind::Size, "size", false},
    {133, Kind::Condition, "condition", false},
    {134, Kind::Price, "price", true},
    {135, Kind::Exchange, "exchange", false},
    {136, Kind::ConditionFlags, "condition_flags", false},
    {137, Kind::PriceFlags, "price_flags", false},
    {138, Kind::VolumeType, "volume_type", false},
    {139, Kind::RecordsBack, "records_back", false},
    {141, Kind::Volume, "volume", false},
    {142, Kind::Count, "count", false},
    {191, Kind::Open, "open", true},
    {192, Kind::High, "high", true},
    {193, Kind::Low, "low", true},
    {194, Kind::Close, "close", true},
    {195, Kind::NetChange, "net_change", true},
    {201, Kind::ImpliedVol, "implied_vol", true},
    {202, Kind::BidImpliedVol, "bid_implied_vol", true},
    {203, Kind::AskImpliedVol, "ask_implied_vol", true},
    {204, Kind::UnderlyingPrice, "underlying_price", true},
    {205, Kind::IvError, "iv_error", true},
    {241, Kind::ExtCondition1, "ext_condition1", false},
    {242, Kind::ExtCondition2, "ext_condition2", false},
    {243, Kind::ExtCondition3, "ext_condition3", false},
    {244, Kind::ExtCondition4, "ext_condition4", false},
}};

constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < kKnown.size(); ++i) {
    if (static_cast<std::size_t>(kKnown[i].kind) != i) return false;
  }
  return true;
}
// A kind added to the enum needs its row at the same position, or is_price() and known_name()
// would answer for a neighbour.
static_assert(table_in_kind_order());

}  // namespace

DataType DataType::from_code(std::int32_t code) noexcept {
  // The codes have gaps, so they are searched for, not indexed: 101 gives BidSize at position 5,
  // while 3 matches nothing and becomes Unknown with code 3.
  for (const Known& k : kKnown) {
    if (k.code == code) return {k.kind, code};
  }
  return {Kind::Unknown, code};
}

bool DataType::is_price() const noexcept {
  // Unknown is enumerator 43, one past the last of the 43 rows, so it must be ruled out before the
  // table is indexed.
  return kind_ != Kind::Unknown && kKnown[static_cast<std::size_t>(kind_)].price;
}

std::string_view DataType::known_name() const noexcept {
  return kind_ == Kind::Unknown ? std::string_view{} : kKnown[static_cast<std::size_t>(kind_)].name;
}

std::string DataType::name() const {
  if (kind_ == Kind::Unknown) return "unknown_" + std::to_string(code_);
  return std::string(known_name());
}

}  // namespace quotarch::flatfiles::datatype
