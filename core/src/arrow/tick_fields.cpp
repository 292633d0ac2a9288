/*
 * Puts a record's fields into Python order, and describes the option contract by measuring member
 * offsets on a sample object.
 */
#include "arrow/tick_fields.h"

namespace quotarch::ticks {

namespace detail {

std::vector<Field> python_order(std::span<const Field> record, std::string_view move,
                                std::string_view after) {
  std::vector<Field> out;
  out.reserve(record.size());
  const Field* moved = nullptr;
  for (const Field& f : record) {
    if (!move.empty() && f.name == move) moved = &f;
  }
  // The moved field is skipped at its own place and written only behind `after`, which must
  // therefore name another field of the record. In QuoteTick, midpoint lands right behind date.
  for (const Field& f : record) {
    if (moved && f.name == moved->name) continue;
    out.push_back(f);
    if (moved && f.name == after) out.push_back(*moved);
  }
  return out;
}

}  // namespace detail

std::span<const Field> TickInfo<vt::OptionContract>::record_fields() {
  // Built once, on the first call; only distances within the sample are kept, so it may die with
  // the lambda.
  static const std::vector<Field> fields = [] {
    const vt::OptionContract c;
    const auto at = [&](const void* member) {
      return static_cast<std::size_t>(static_cast<const char*>(member) -
                                      reinterpret_cast<const char*>(&c));
    };
    return std::vector<Field>{{"symbol", Kind::Text, at(&c.symbol)},
                              {"expiration", Kind::I32, at(&c.expiration)},
                              {"strike", Kind::F64, at(&c.strike)},
                              {"right", Kind::Right, at(&c.right)}};
  }();
  return fields;
}

}  // namespace quotarch::ticks
