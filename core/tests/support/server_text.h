#pragma once

// A server's text for a test's fixture, made the one way there is: through the screen.

#include <string_view>

#include "auth/known_secrets.h"

namespace quotarch::testing {

inline error::ServerText server_text(std::string_view text) {
  return auth::known_secrets::screened(text, false);
}

}  // namespace quotarch::testing
