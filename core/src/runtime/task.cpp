#include "runtime/task.h"

#include <asio/error.hpp>

namespace quotarch::runtime {

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

JoinError classify_task_exception(const std::exception_ptr& e, std::string_view where) noexcept {
  if (is_cancellation(e)) return {JoinError::Kind::Cancelled, "task was cancelled"};
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    what = current_exception_text();
  }
  report_panic(where, what);
  return {JoinError::Kind::Panicked, std::move(what)};
}

template std::function<void()> start_on_strand(const asio::any_io_executor&, asio::awaitable<void>);

}  // namespace detail
}  // namespace quotarch::runtime
