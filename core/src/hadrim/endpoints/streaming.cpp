#include "hadrim/endpoints/streaming.h"

#include <stdexcept>

namespace quotarch::hadrim::macros {

Error rows_without_headers(std::uint64_t chunk_index, std::size_t rows) {
  return Error::decode_codec("chunk " + std::to_string(chunk_index) + " has " +
                             std::to_string(rows) +
                             " rows but no header list has been received: its columns are unknown");
}

Error handler_failed(std::uint64_t chunk_index, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error::config_internal("chunk handler failed on chunk " + std::to_string(chunk_index) +
                                ": " + what);
}

}  // namespace quotarch::hadrim::macros
