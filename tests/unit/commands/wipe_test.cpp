// The wipe's last step ends the process, so it runs in a child of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "host_tools.h"
#include "support/json.h"

namespace vdpc::commands {
namespace {

using namespace std::chrono_literals;

struct WipeTest : ::testing::Test {
  testing::FakeTools tools;
  std::string programData = tools.dir + "/ProgramData";
  std::string dataDir = programData + "/Vellicore";
  std::string out = tools.dir + "/out.txt";

  void SetUp() override {
    std::filesystem::create_directories(dataDir + "/logs");
    testlib::writeText(dataDir + "/device.json", "{}");
    testlib::writeText(dataDir + "/logs/a.log", "x");
    testlib::writeText(programData + "/Other.txt", "keep");
  }
  testlib::Child start(const std::string& mode) {
    testlib::ChildSpec procSpec;
    procSpec.argv = {WIPE_CHILD, mode};
    procSpec.clearEnv = true;
    procSpec.env = {
        {"PATH", tools.path}, {"ProgramData", programData}, {"VDPC_FAKE_LOG", tools.log}};
    procSpec.stdoutPath = out;
    return testlib::Child(procSpec);
  }
};

TEST_F(WipeTest, AllowedWipeRemovesDataStopsServiceAndExitsZero) {
  testlib::Child child = start("allow");
  std::optional<int> status = child.wait(15s);
  ASSERT_TRUE(status.has_value()) << "the process did not end itself";
  EXPECT_EQ(*status, 0);

  std::istringstream lines(testlib::readText(out));
  int64_t returnedMs = 0;
  std::string ok, text;
  lines >> returnedMs >> ok;
  std::getline(lines >> std::ws, text);
  EXPECT_EQ(ok, "1");
  EXPECT_EQ(text, "wiped: ProgramData/Vellicore (full BitLocker wipe = TODO M42.5)");

  EXPECT_FALSE(std::filesystem::exists(dataDir));
  EXPECT_EQ(testlib::readText(programData + "/Other.txt"), "keep");

  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string tool, time;
  std::vector<std::string> argv;
  support::json::Fields f;
  f.text("tool", tool).texts("argv", argv).raw("time", time);
  ASSERT_TRUE(support::json::decode(calls[0], f));
  EXPECT_EQ(tool, "sc");
  EXPECT_EQ(argv, (std::vector<std::string>{"stop", "VellicoreDPC"}));
  EXPECT_GE(static_cast<int64_t>(std::stod(time) * 1000) - returnedMs, 3000);
}

TEST_F(WipeTest, AllowedWipeExitsZeroEvenWhenScFailsAndDataIsMissing) {
  std::filesystem::remove_all(dataDir);
  testlib::Child child = [&] {
    testlib::ChildSpec s;
    s.argv = {WIPE_CHILD, "allow"};
    s.clearEnv = true;
    s.env = {{"PATH", tools.path},
             {"ProgramData", programData},
             {"VDPC_FAKE_LOG", tools.log},
             {"VDPC_FAKE_SC_EXIT", "3"}};
    s.stdoutPath = out;
    return testlib::Child(s);
  }();
  std::optional<int> status = child.wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(tools.calls().size(), 1u);
}

TEST_F(WipeTest, RefusedWipeLeavesEverythingAndTheProcessRunning) {
  testlib::Child child = start("deny");
  EXPECT_FALSE(child.wait(4500ms).has_value());  // past the 3-second step of a wipe
  child.stop();
  EXPECT_TRUE(std::filesystem::exists(dataDir + "/logs/a.log"));
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_NE(testlib::readText(out).find("wipe disabled by config (allow_wipe=false)"),
            std::string::npos);
}

}  // namespace
}  // namespace vdpc::commands
