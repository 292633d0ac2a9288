/*
 * Drives log events through a PythonLoggingLayer installed as the log sink and checks what a
 * recording host gets: a dotted logger name, a numeric level and text rendered on demand. The host
 * answers each event with Delivered or Refused, and the layer may reuse a refusal for the same
 * target and level while the host's configuration value stays the same. The name, level and
 * formatting tests call the conversion functions directly, with neither sink nor host.
 */
#include "logging_bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "observability/testing.h"

namespace quotarch::logging_bridge {
namespace {

// A host whose loggers are enabled from `min_level` up; counts how often it asked for a text.
class FakeHost : public LogHost {
 public:
  struct Record {
    std::string logger;
    int level;
    std::string text;
  };
  explicit FakeHost(int level) : min_level(level) {}

  // Every call counts in `asked`, but the text is pulled only past the level check, so a refused
  // event leaves `renders` and its fields' formatting untouched.
  Outcome deliver(std::string_view logger, int level, const TextSource& text) override {
    ++asked;
    if (level < min_level) return Outcome::Refused;
    ++renders;
    records.push_back({std::string(logger), level, text.text()});
    return Outcome::Delivered;
  }
  std::optional<std::uint64_t> configuration() const override { return changes; }

  std::vector<Record> records;
  int renders = 0;
  int asked = 0;
  int min_level;
  // Holds a value from the start, so refusals can be remembered. A test stores another number to
  // make them stale, or resets it so that the layer asks every time.
  std::optional<std::uint64_t> changes = 0;
};

// `host` must stay declared before `guard`: members are initialised in declaration order, and the
// guard's layer is built from `host`.
struct Installed {
  explicit Installed(int min_level)
      : host(std::make_shared<FakeHost>(min_level)),
        guard(std::make_shared<PythonLoggingLayer>(host)) {}
  std::shared_ptr<FakeHost> host;
  observability::testing::ScopedSink guard;
};

TEST(LoggingBridge, ExampleEventReachesItsLoggerAsText) {
  Installed bridge(0);
  log::info("quotarch::hadrim::client", "connected", {{"channels", 4}, {"host", "h"}});
  ASSERT_EQ(bridge.host->records.size(), 1u);
  EXPECT_EQ(bridge.host->records[0].logger, "quotarch.hadrim.client");
  EXPECT_EQ(bridge.host->records[0].level, 20);
  EXPECT_EQ(bridge.host->records[0].text, "connected channels=4 host=\"h\"");
}

TEST(LoggingBridge, LevelNumbersAndLoggerNames) {
  EXPECT_EQ(python_level(log::Level::Trace), 5);
  EXPECT_EQ(python_level(log::Level::Debug), 10);
  EXPECT_EQ(python_level(log::Level::Info), 20);
  EXPECT_EQ(python_level(log::Level::Warn), 30);
  EXPECT_EQ(python_level(log::Level::Error), 40);
  // Pairs of colons are replaced from the left without overlap: in "a:::b" the first two become
  // the dot and the third stays, giving "a.:b". A single colon is kept.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"quotarch::hadrim::client", "quotarch.hadrim.client"},
      {"h2", "h2"},
      {"a:b", "a:b"},
      {"a:::b", "a.:b"},
      {"quotarch::", "quotarch."},
  };
  for (const auto& [target, name] : names) EXPECT_EQ(logger_name(target), name);
}

TEST(LoggingBridge, FieldFormatting) {
  const auto err = Error::config_missing("root");
  struct Case {
    const char* name;
    std::string message;
    std::vector<log::Field> fields;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"message only", "hello", {}, "hello"},
      {"no message", "", {{"a", 1}, {"b", "x"}}, " a=1 b=\"x\""},
      {"numbers",
       "m",
       {{"i", -7},
        {"u", std::uint64_t{18446744073709551615ULL}},
        {"f", 2.0},
        {"g", 1.5},
        {"t", true}},
       "m i=-7 u=18446744073709551615 f=2.0 g=1.5 t=true"},
      {"escapes", "m", {{"s", "a\"b\\c\nd\te\r\x01"}}, R"(m s="a\"b\\c\nd\te\r\u{1}")"},
      {"non-printable",
       "m",
       {{"s", "zero\u200Bwidth\uFEFF"}},
       R"(m s="zero\u{200b}width\u{feff}")"},
      {"percent", "50% done %s", {{"p", "%d"}}, "50% done %s p=\"%d\""},
      {"display",
       "m",
       {{"error", log::Value::display(err)}},
       "m error=configuration error (missing required field: root): missing required field: root"},
      {"message field", "a", {{"message", "b"}, {"x", 1}}, "ab x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither the level nor the target "t" appears in the expected texts.
    const log::Event ev{log::Level::Info, "t", c.message, c.fields};
    EXPECT_EQ(format_event(ev), c.text);
  }
}

TEST(LoggingBridge, DisabledLevelIsNeverFormatted) {
  Installed bridge(30);  // like a Python logger set to WARNING
  int formatted = 0;
  // Counts its own formatting through a pointer, so the count is kept whichever copy of the probe
  // is formatted.
  struct Probe {
    int* n;
    error::Message to_string() const {
      ++*n;
      return "p";
    }
  } probe{&formatted};
  log::info("quotarch::x", "info", {{"p", log::Value::display(probe)}});
  log::trace("quotarch::x", "trace", {{"p", log::Value::display(probe)}});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(bridge.host->renders, 0);
  // Warn maps to 30, which is not below the host's minimum of 30, so this event is delivered and
  // the probe formatted exactly once.
  log::warn("quotarch::x", "warn", {{"p", log::Value::display(probe)}});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(bridge.host->records.size(), 1u);
  EXPECT_EQ(bridge.host->records[0].text, "warn p=p");
}

TEST(LoggingBridge, LayerFiltersNothingItself) {
  Installed bridge(0);
  EXPECT_TRUE(log::enabled("anything", log::Level::Trace));
  log::trace("quotarch::x", "t");
  ASSERT_EQ(bridge.host->records.size(), 1u);
  EXPECT_EQ(bridge.host->records[0].level, 5);
}

TEST(LoggingBridge, ARefusalIsRememberedWhileTheHostsConfigurationStands) {
  Installed bridge(30);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) log::info("quotarch::x", "info");
  // The later ones never reached the host, but for the one that a refusal older than its second
  // asks again (a thread held off its core that long).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count();
  // Whole seconds are rounded down: a loop that ends within one second allows exactly 1 question,
  // one that took 2.3 seconds allows up to 3.
  EXPECT_GE(bridge.host->asked, 1);
  EXPECT_LE(bridge.host->asked, 1 + static_cast<int>(seconds));
  const int asked = bridge.host->asked;
  log::info("quotarch::y", "info");  // another target asks for itself
  log::debug("quotarch::x", "debug");  // and so does another level
  // Both events are refused as well (20 and 10 are below 30), yet each costs a question, as
  // refusals are kept per target and level.
  EXPECT_EQ(bridge.host->asked, asked + 2);
  log::warn("quotarch::x", "warn");
  log::warn("quotarch::x", "warn");
  EXPECT_EQ(bridge.host->records.size(), 2u);

  // The host's configuration moves on: the next event asks again, and is shown if now enabled.
  bridge.host->min_level = 0;
  // Lowering the minimum alone could leave the remembered Info refusal in force; the new number is
  // what makes the layer ask again.
  bridge.host->changes = 1;
  log::info("quotarch::x", "shown");
  ASSERT_EQ(bridge.host->records.size(), 3u);
  EXPECT_EQ(bridge.host->records[2].text, "shown");

  // A host that cannot tell its configuration's changes is asked for every event.
  bridge.host->min_level = 30;
  bridge.host->changes.reset();
  const int before = bridge.host->asked;
  for (int i = 0; i < 3; ++i) log::info("quotarch::x", "info");
  EXPECT_EQ(bridge.host->asked, before + 3);
}

}  // namespace
}  // namespace quotarch::logging_bridge
