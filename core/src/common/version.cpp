/*
 * Returns the version text the build defines as a macro.
 */
#include "common/version.h"

namespace quotarch {

std::string_view version() noexcept { return QUOTARCH_VERSION; }

}  // namespace quotarch
