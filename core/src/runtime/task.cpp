#include "runtime/task.h"

#include <new>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <typeinfo>
#include <type_traits>
#include <utility>

#include "common/memory_wait.h"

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

std::optional<asio::io_context::executor_type> io_context_executor(
    const asio::any_io_executor& ex) noexcept {
  // any_executor::target casts its target to the type asked for without looking at its type
  // (asio 1.24), so the type is checked here: a strand, or any other executor, is not one.
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                                     asio::execution::outstanding_work.tracked))>;
  if (!ex) return std::nullopt;
  if (ex.target_type() == typeid(asio::io_context::executor_type)) {
    return *ex.target<asio::io_context::executor_type>();
  }
  if (ex.target_type() == typeid(Tracked)) {
    return asio::prefer(*ex.target<Tracked>(), asio::execution::outstanding_work.untracked);
  }
  return std::nullopt;
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  // A strand on an io_context's executor (a connection's) serves as it is: a strand of it would
  // run its work on it all the same, one hop further.
  if (ex && ex.target_type() == typeid(asio::strand<asio::io_context::executor_type>)) return ex;
  // asio's strand creation cannot survive a refused allocation (common/memory_wait.h).
  const common::WaitOutShortage scope;
  if (const auto io = io_context_executor(ex)) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

namespace detail {

JoinError classify_task_exception(const std::exception_ptr& e, std::string_view where) noexcept {
  try {
    if (is_cancellation(e)) return {JoinError::Kind::Cancelled, "task was cancelled"};
    error::ServerText what;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      what = current_exception_text();
    }
    report_panic(where, what.view());
    return {JoinError::Kind::Panicked, what};
  } catch (const std::bad_alloc&) {
    return {JoinError::Kind::Panicked, {}};  // no memory for its text: a panic without one
  }
}

template std::shared_ptr<TaskStop> start_on_strand(const asio::any_io_executor&,
                                                   asio::awaitable<void>);

}  // namespace detail
}  // namespace quotarch::runtime
