#include "hadrim/endpoints/streaming.h"

#include <stdexcept>

#include "runtime/runtime.h"

namespace quotarch::hadrim::macros {

Error rows_without_headers(std::uint64_t chunk_index, std::size_t rows) {
  return Error::decode_codec({"chunk ", chunk_index, " has ", rows,
                              " rows but no header list has been received: its columns are unknown"});
}

Error handler_failed(std::uint64_t chunk_index, std::exception_ptr failure) {
  error::ServerText what;
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory();
  } catch (...) {
    what = runtime::current_exception_text();
  }
  return Error::config_internal({"chunk handler failed on chunk ", chunk_index, ": ", what});
}

}  // namespace quotarch::hadrim::macros
