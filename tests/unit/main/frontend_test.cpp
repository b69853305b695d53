#include "main/frontend.h"

#include <gtest/gtest.h>

namespace vdpc::daemon {
namespace {

TEST(SetupLogger, LevelNameSetsTheThreshold) {
  struct Case {
    const char* name;
    support::Level level;
  };
  const Case cases[] = {
      {"info", support::Level::Info},   {"debug", support::Level::Debug},
      {"Warn", support::Level::Warn},   {"WARN", support::Level::Warn},
      {"error", support::Level::Error}, {"warning", support::Level::Info},
      {" warn", support::Level::Info},  {"verbose", support::Level::Info},
  };
  for (const Case& c : cases) {
    auto log = setupLogger(c.name);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->threshold(), c.level) << c.name;
    // A "warn" logger drops the INFO records such as "loaded device".
    EXPECT_EQ(log->enabled(support::Level::Info), c.level <= support::Level::Info) << c.name;
  }
}

}  // namespace
}  // namespace vdpc::daemon
