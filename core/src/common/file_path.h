#pragma once

// Paths that the core opens, creates or removes on a caller's behalf. A path reaches the system
// as a C string, so a NUL inside its text would cut the name short there and the call would act
// on another file (an existing one, which a download would overwrite and a clean-up delete):
// such a path is refused before any system call sees it.

#include <sys/types.h>

#include <filesystem>

#include "error/error.h"
#include "vexa/error/expected.h"

namespace quotarch::common::file_path {

bool has_nul(const std::filesystem::path& p) noexcept;

// The I/O error of kind invalid input for a path holding a NUL:
// "path {quoted} contains an embedded null byte".
error::IoError nul_error(const std::filesystem::path& p);

// `::open(p, flags, mode)` with O_CLOEXEC added; the descriptor, or the system's error. A path
// holding a NUL opens nothing and fails with nul_error.
vexa::Expected<int, error::IoError> open_file(const std::filesystem::path& p, int flags,
                                              mode_t mode = 0);

}  // namespace quotarch::common::file_path
