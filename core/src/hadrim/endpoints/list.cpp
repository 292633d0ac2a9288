#include "hadrim/endpoints/list.h"

namespace quotarch::hadrim::endpoints {

std::vector<std::string> text_column(const proto::DataTable& table, std::string_view column) {
  auto cells = decode::extract::extract_text_column(table, column);
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (auto& cell : cells) {
    if (cell) out.push_back(std::move(*cell));
  }
  return out;
}

}  // namespace quotarch::hadrim::endpoints
