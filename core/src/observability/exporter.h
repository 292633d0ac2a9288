#pragma once

// The hook where a metrics exporter would be started. None is built in: a configured metrics
// port is only reported.

#include "config/config.h"
#include "error/error.h"

namespace quotarch::observability {

// Warns once when `config.metrics.port` is set; opens nothing, installs no recorder and
// always succeeds. The historical client calls it once per connect, before logging in.
Result<void> try_install_exporter(const config::DirectConfig& config);

}  // namespace quotarch::observability
