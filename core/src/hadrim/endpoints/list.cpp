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

asio::awaitable<Result<macros::Answered>> ListAnswer::read(void* self,
                                                           grpc::stream::ServerStreaming stream,
                                                           std::size_t max) {
  auto& answer = *static_cast<ListAnswer*>(self);
  auto collect = stream::collect_stream(std::move(stream), max, stream::kDecodeHereBytes);
  auto table = co_await std::move(collect);
  if (!table) co_return vexa::unexpected(std::move(table.error()));
  answer.table.emplace(std::move(*table));
  co_return macros::Answered{};
}

Result<void> ListAnswer::finish(void* self, const HadrimClient&) {
  auto& answer = *static_cast<ListAnswer*>(self);
  answer.texts = text_column(*answer.table, answer.column);
  return {};
}

}  // namespace quotarch::hadrim::endpoints
