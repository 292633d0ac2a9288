#pragma once

// `FallbackPolicy`: a frozen holder of one core REST routing policy.

#include "config/fallback.h"
#include "module/catalogue.h"

namespace quotarch::python::fallback {

inline constexpr const char* kDefaultRestBaseUrl = "http://127.0.0.1:25503";

struct FallbackPolicyObject {
  config::FallbackPolicy policy;

  static const ClassRow& catalogue_row();
};

}  // namespace quotarch::python::fallback
