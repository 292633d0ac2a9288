/*
 * Checks that try_install_exporter succeeds with or without a metrics port, that only a configured
 * port is logged, as a single warning, and that the recorder already installed keeps receiving the
 * counts.
 */
#include "observability/exporter.h"

#include <gtest/gtest.h>

#include "observability/testing.h"

namespace quotarch::observability {
namespace {

TEST(MetricsExporter, WithoutPortNothingIsLogged) {
  testing::LogCapture capture;
  config::DirectConfig cfg;
  EXPECT_TRUE(try_install_exporter(cfg).has_value());
  EXPECT_TRUE(capture.events().empty());
}

TEST(MetricsExporter, ConfiguredPortWarnsOnceAndSucceeds) {
  testing::LogCapture capture;
  // Installed before the call on purpose: had the call put in a recorder of its own, the increment
  // below would go there and this one would read 0.
  testing::MetricsCapture metrics_capture;
  config::DirectConfig cfg;
  cfg.metrics.port = 9000;
  EXPECT_TRUE(try_install_exporter(cfg).has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "quotarch::observability");
  EXPECT_NE(events[0].message.find("metrics-prometheus"), std::string::npos);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "port");
  EXPECT_EQ(events[0].fields[0].value, "9000");
  // Still no recorder of its own: the test recorder stays the installed one.
  metrics::increment_counter(metrics::kAuthRequests);
  EXPECT_EQ(metrics_capture.recorder().counter(metrics::kAuthRequests), 1u);
}

}  // namespace
}  // namespace quotarch::observability
