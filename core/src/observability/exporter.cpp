/*
 * Answers a configured metrics port with one warning event per call, carrying the port as a field,
 * and succeeds whether or not a port is set.
 */
#include "observability/exporter.h"

#include "observability/log.h"

namespace quotarch::observability {

Result<void> try_install_exporter(const config::DirectConfig& config) {
  if (!config.metrics.port) return {};
  log::warn("quotarch::observability",
            "metrics_port is set but the \"metrics-prometheus\" exporter is not built in; only a "
            "build that includes the \"metrics-prometheus\" exporter starts it",
            {{"port", *config.metrics.port}});
  return {};
}

}  // namespace quotarch::observability
