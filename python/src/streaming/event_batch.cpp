/*
 * Builds Arrow record batches from streaming events, with one growable column builder per schema
 * field. `drain_batch_arrow` pops events until the queue is empty or closed or a text column nears
 * its limit, `append` spreads each data event over the columns, and `finish` moves the buffers
 * into a batch and validates it. The builders each count their own rows, so every appended event
 * must add exactly one entry, value or null, to each of them. The column enum and the field table
 * are matched by position alone.
 */
#include "streaming/event_batch.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "streaming/buffered.h"

namespace quotarch::python::streaming {

namespace a = ::quotarch::arrow;
using a::Type;

namespace {

// Column positions, in schema order.
enum Col : std::size_t {
  // The order carries meaning: `nulls` fills a run of neighbours, so moving a column out of its
  // group changes which cells `append` leaves null. `kColumns` stays last to count the rest: 9
  // common, 8 quote, 13 trade, 1 open-interest and 6 bar columns make 37.
  kKind, kSymbol, kSecType, kExpiration, kRight, kStrike, kMsOfDay, kDate, kReceivedAt,
  kBid, kAsk, kBidSize, kAskSize, kBidExchange, kAskExchange, kBidCondition, kAskCondition,
  kTradePrice, kTradeSize, kTradeExchange, kTradeCondition, kSequence, kConditionFlags, kPriceFlags,
  kVolumeType, kRecordsBack, kExt1, kExt2, kExt3, kExt4,
  kOpenInterest, kOpen, kHigh, kLow, kClose, kVolume, kCount, kColumns
};

struct FieldRow {
  const char* name;
  Type type;
  bool nullable;
};
// Indexed by `Col`. An extra row fails to compile, but a missing one would leave a null name at
// the end, so change both lists together. The columns marked false are those that never receive
// `put_null`.
constexpr FieldRow kFields[kColumns] = {
    {"kind", Type::Utf8, false}, {"symbol", Type::Utf8, false}, {"sec_type", Type::Utf8, false},
    {"expiration", Type::Int32, true}, {"right", Type::Utf8, true}, {"strike", Type::Int32, true},
    {"ms_of_day", Type::Int32, false}, {"date", Type::Int32, false}, {"received_at_ns", Type::UInt64, false},
    {"bid", Type::Float64, true}, {"ask", Type::Float64, true}, {"bid_size", Type::Int32, true},
    {"ask_size", Type::Int32, true}, {"bid_exchange", Type::Int32, true}, {"ask_exchange", Type::Int32, true},
    {"bid_condition", Type::Int32, true}, {"ask_condition", Type::Int32, true},
    {"trade_price", Type::Float64, true}, {"trade_size", Type::Int32, true}, {"trade_exchange", Type::Int32, true},
    {"trade_condition", Type::Int32, true}, {"sequence", Type::Int32, true}, {"condition_flags", Type::Int32, true},
    {"price_flags", Type::Int32, true}, {"volume_type", Type::Int32, true}, {"records_back", Type::Int32, true},
    {"ext_condition1", Type::Int32, true}, {"ext_condition2", Type::Int32, true},
    {"ext_condition3", Type::Int32, true}, {"ext_condition4", Type::Int32, true},
    {"open_interest", Type::Int32, true}, {"open", Type::Float64, true}, {"high", Type::Float64, true},
    {"low", Type::Float64, true}, {"close", Type::Float64, true}, {"volume", Type::Int64, true},
    {"count", Type::Int64, true},
};

constexpr std::size_t kInitialRows = 1024;
// The most text one row adds to one column (a 16-byte symbol, "OpenInterest").
constexpr std::size_t kMaxRowText = 64;

// Bytes per value of a fixed-width column. The callers branch off Utf8 first, so the 8 is never
// applied to text.
std::size_t width(Type t) { return t == Type::Int32 ? 4 : 8; }

// One growable column with a validity bitmap.
struct Builder {
  Type type;
  std::size_t n = 0;
  std::size_t bytes = 0;  // Utf8 text so far
  std::int64_t nulls = 0;
  a::Buffer values, offsets, validity;

  explicit Builder(Type t) : type(t) {
    values.reserve(t == Type::Utf8 ? 1024 : kInitialRows * width(t));
    validity.reserve(kInitialRows / 8);
    if (t == Type::Utf8) {
      offsets.reserve((kInitialRows + 1) * 4);
      offsets.resize(4);  // offset 0
    }
  }
  // Makes room for row `n`, so it runs before `n` moves. The bitmap gains a byte every eight rows:
  // at n = 8, 16 / 8 = 2 exceeds the one byte present. For Utf8 only the offsets grow here;
  // `put_text` sees to the text itself.
  void grow_row() {
    if ((n + 8) / 8 > validity.size()) validity.resize(validity.size() + 1);
    if (type == Type::Utf8) {
      if ((n + 2) * 4 > offsets.capacity()) offsets.reserve(offsets.capacity() * 2);
    } else if ((n + 1) * width(type) > values.capacity()) {
      values.reserve(values.capacity() * 2);
    }
  }
  // Bits run from the lowest up, as Arrow wants: row 10 is bit 2 of byte 1. The byte must exist
  // already, hence `grow_row` first.
  void mark(bool valid) {
    auto* bits = reinterpret_cast<std::uint8_t*>(validity.data());
    if (valid) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
    else ++nulls;
  }
  // `T` must be as wide as the column's type. Nothing checks this, and a narrower value would land
  // at the wrong offset and shift the rows after it.
  template <class T>
  void put(T v) {
    grow_row();
    values.resize((n + 1) * sizeof(T));
    std::memcpy(values.data() + n * sizeof(T), &v, sizeof v);
    mark(true);
    ++n;
  }
  void put_text(std::string_view s) {
    grow_row();
    // Doubles, or jumps straight to the needed size when the text is longer than that: 1000 bytes
    // used of 1024 plus 30 more reserves 2048.
    if (bytes + s.size() > values.capacity()) values.reserve(std::max(values.capacity() * 2, bytes + s.size()));
    values.resize(bytes + s.size());
    std::memcpy(values.data() + bytes, s.data(), s.size());
    bytes += s.size();
    end_text(true);
  }
  void put_null() {
    grow_row();
    if (type == Type::Utf8) {
      end_text(false);
      return;
    }
    // A null still takes a zeroed slot, because later rows are found at `n * width`.
    values.resize((n + 1) * width(type));
    std::memset(values.data() + n * width(type), 0, width(type));
    mark(false);
    ++n;
  }
  // Offset n + 1 is where row n's text ends. "Quote" then "Trade" gives 0, 5, 10, and a null
  // repeats the last offset. The cast to 32 bits holds because the drain stops before the text
  // outgrows it.
  void end_text(bool valid) {
    offsets.resize((n + 2) * 4);
    const auto end = static_cast<std::int32_t>(bytes);
    std::memcpy(offsets.data() + (n + 1) * 4, &end, 4);
    mark(valid);
    ++n;
  }
  a::Column finish() && {
    a::Column c{type};
    c.length = static_cast<std::int64_t>(n);
    c.null_count = nulls;
    c.values = std::move(values);
    c.offsets = std::move(offsets);
    c.validity = std::move(validity);
    if (c.type == Type::Utf8 && c.offsets.size() == 0) c.offsets.resize(4);
    return c;
  }
};

}  // namespace

struct StrevoBatchBuilder::Impl {
  std::shared_ptr<const a::Schema> schema;
  std::vector<Builder> cols;
  std::size_t rows = 0;

  // A null reference is written as a default contract, since symbol and sec_type may not be null.
  // The optional parts become nulls one by one.
  void contract(const strevo::events::ContractRef& ref) {
    static const strevo::protocol::Contract kNone{};
    const auto& c = ref ? *ref : kNone;
    cols[kSymbol].put_text(c.symbol);
    cols[kSecType].put_text(ContractRefValue::sec_type_text(c.sec_type.code()));
    if (c.expiration) cols[kExpiration].put(*c.expiration); else cols[kExpiration].put_null();
    if (c.is_call) cols[kRight].put_text(*c.is_call ? "C" : "P"); else cols[kRight].put_null();
    if (c.strike) cols[kStrike].put(*c.strike); else cols[kStrike].put_null();
  }
  // Both ends are included.
  void nulls(Col from, Col to) {
    for (std::size_t k = from; k <= to; ++k) cols[k].put_null();
  }
  void common(std::string_view kind, const strevo::events::ContractRef& c, std::int32_t ms, std::int32_t date,
              std::uint64_t at) {
    cols[kKind].put_text(kind);
    contract(c);
    cols[kMsOfDay].put(ms);
    cols[kDate].put(date);
    cols[kReceivedAt].put(at);
  }
};

StrevoBatchBuilder::StrevoBatchBuilder(std::shared_ptr<const a::Schema> schema) : impl_(std::make_unique<Impl>()) {
  impl_->cols.reserve(kColumns);
  for (const auto& f : kFields) impl_->cols.emplace_back(f.type);
  impl_->schema = std::move(schema);
}
// Defined here, where `Impl` is complete; the header only declares it.
StrevoBatchBuilder::~StrevoBatchBuilder() = default;
StrevoBatchBuilder::StrevoBatchBuilder(StrevoBatchBuilder&&) noexcept = default;

std::size_t StrevoBatchBuilder::rows() const noexcept { return impl_->rows; }
// The fullest column is what counts, not the sum, because each text column has its own 32-bit
// offsets. Fixed-width columns stay at 0.
std::size_t StrevoBatchBuilder::text_bytes() const noexcept {
  std::size_t m = 0;
  for (const auto& c : impl_->cols) m = std::max(m, c.bytes);
  return m;
}

// Each branch writes the nine common columns, its own group, and nulls for the rest. A quote, for
// example, is 9 + 8 values or contract nulls and then 20 nulls from `kTradePrice` to `kCount`.
void StrevoBatchBuilder::append(const strevo::events::StrevoData& data) {
  namespace ev = strevo::events;
  Impl& b = *impl_;
  auto& c = b.cols;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Quote>) {
          b.common("Quote", e.contract, e.ms_of_day, e.date, e.received_at_ns);
          c[kBid].put(e.bid);
          c[kAsk].put(e.ask);
          c[kBidSize].put(e.bid_size);
          c[kAskSize].put(e.ask_size);
          c[kBidExchange].put(e.bid_exchange);
          c[kAskExchange].put(e.ask_exchange);
          c[kBidCondition].put(e.bid_condition);
          c[kAskCondition].put(e.ask_condition);
          b.nulls(kTradePrice, kCount);
        } else if constexpr (std::is_same_v<T, ev::Trade>) {
          b.common("Trade", e.contract, e.ms_of_day, e.date, e.received_at_ns);
          b.nulls(kBid, kAskCondition);
          c[kTradePrice].put(e.price);
          c[kTradeSize].put(e.size);
          c[kTradeExchange].put(e.exchange);
          c[kTradeCondition].put(e.condition);
          c[kSequence].put(e.sequence);
          c[kConditionFlags].put(e.condition_flags);
          c[kPriceFlags].put(e.price_flags);
          c[kVolumeType].put(e.volume_type);
          c[kRecordsBack].put(e.records_back);
          c[kExt1].put(e.ext_condition1);
          c[kExt2].put(e.ext_condition2);
          c[kExt3].put(e.ext_condition3);
          c[kExt4].put(e.ext_condition4);
          b.nulls(kOpenInterest, kCount);
        } else if constexpr (std::is_same_v<T, ev::OpenInterest>) {
          b.common("OpenInterest", e.contract, e.ms_of_day, e.date, e.received_at_ns);
          b.nulls(kBid, kExt4);
          c[kOpenInterest].put(e.open_interest);
          b.nulls(kOpen, kCount);
        } else {
          b.common("Ohlcvc", e.contract, e.ms_of_day, e.date, e.received_at_ns);
          b.nulls(kBid, kOpenInterest);
          c[kOpen].put(e.open);
          c[kHigh].put(e.high);
          c[kLow].put(e.low);
          c[kClose].put(e.close);
          c[kVolume].put(e.volume);
          c[kCount].put(e.count);
        }
      },
      data);
  ++b.rows;
}

// Moves the buffers out of the builders, so the builder is spent afterwards. The schema is copied
// into the batch.
a::RecordBatch StrevoBatchBuilder::finish() && {
  a::RecordBatch batch{*impl_->schema, static_cast<std::int64_t>(impl_->rows), {}};
  batch.columns.reserve(kColumns);
  for (auto& c : impl_->cols) batch.columns.push_back(std::make_shared<const a::Column>(std::move(c).finish()));
  if (auto err = a::validate(batch)) throw a::ArrowError("failed to build STREVO RecordBatch: " + *err);
  return batch;
}

std::shared_ptr<const a::Schema> strevo_event_schema() {
  auto s = std::make_shared<a::Schema>();
  for (const auto& f : kFields) s->fields.push_back(a::FieldSpec{f.name, f.type, f.nullable});
  return s;
}

a::RecordBatch drain_batch_arrow(const std::shared_ptr<const a::Schema>& schema, strevo::EventIterator& it,
                                 bool& closed) {
  closed = false;
  StrevoBatchBuilder b(schema);
  constexpr std::size_t kTextLimit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Checked before popping, so an event that might not fit is still in the queue for the next
  // drain. `closed` then stays false, as it does for an empty live queue.
  while (b.text_bytes() + kMaxRowText <= kTextLimit) {
    auto r = it.try_next();
    if (r.is_event()) {
      // A control event has already been popped here; it is skipped without adding a row.
      if (const auto* d = std::get_if<strevo::events::StrevoData>(&std::get<strevo::events::StrevoEvent>(r.value))) {
        b.append(*d);
      }
      continue;
    }
    closed = std::holds_alternative<strevo::TryNextResult::Closed>(r.value);
    break;
  }
  return std::move(b).finish();
}

a::RecordBatch empty_record_batch(const std::shared_ptr<const a::Schema>& schema) {
  return StrevoBatchBuilder(schema).finish();
}

}  // namespace quotarch::python::streaming
