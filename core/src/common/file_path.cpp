/*
 * Looks for a NUL in a path before opening it, and returns either failure as an IoError value.
 */
#include "common/file_path.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "error/text.h"

namespace quotarch::common::file_path {

bool has_nul(const std::filesystem::path& p) noexcept {
  // Searches the whole native string by its length; a search through c_str() would end at the NUL.
  return p.native().find('\0') != std::string::npos;
}

error::IoError nul_error(const std::filesystem::path& p) {
  return {std::make_error_code(std::errc::invalid_argument),
          error::ours(error::cat("path ", error::quoted(p.native()), " contains an embedded null byte"))};
}

vexa::Expected<int, error::IoError> open_file(const std::filesystem::path& p, int flags,
                                              mode_t mode) {
  if (has_nul(p)) return vexa::unexpected(nul_error(p));
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  // errno is read straight after the failed open, before another call can change it.
  if (fd < 0) return vexa::unexpected(error::IoError{{errno, std::system_category()}, {}});
  return fd;
}

}  // namespace quotarch::common::file_path
