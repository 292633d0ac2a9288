#pragma once

// `Config`: one core configuration behind a mutex. Every accessor holds the lock only while it
// copies one value in or out; conversions and checks run outside it, and no Python code runs
// under it.

#include <mutex>

#include "config/config.h"
#include "module/catalogue.h"

namespace quotarch::python {

struct ConfigObject {
  explicit ConfigObject(config::DirectConfig c) : config(std::move(c)) {}

  // The whole configuration, as a client constructor takes it.
  config::DirectConfig snapshot() const {
    std::lock_guard lock(mutex);
    return config;
  }

  mutable std::mutex mutex;
  config::DirectConfig config;

  static const ClassRow& catalogue_row();
};

}  // namespace quotarch::python
