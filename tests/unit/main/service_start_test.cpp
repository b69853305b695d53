// Why a service did not start reaches the system's log (on Windows, the
// Application event log) as the log line gave it; the service manager's calls
// are stood in for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "main/cli.h"

#ifdef _WIN32
#include "windows/helpers.h"
#endif

namespace vdpc::daemon {
namespace {

namespace fs = std::filesystem;

struct Manager {
  bool service = true;
  std::optional<std::string> reason;
  std::optional<int> exitStatus;

  ServiceCalls calls() {
    return {[this](const std::string& name) {
              EXPECT_EQ(name, "VellicoreDPC");
              return service;
            },
            [this](const std::string& why) { reason = why; },
            [this](int status) { exitStatus = status; }};
  }
};

class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("vdpc-svc-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string writeConfig() const {
    const std::string p = path("config.yaml");
    // Single quotes: Windows paths hold backslashes.
    std::ofstream(p, std::ios::binary) << "api_url: 'http://127.0.0.1:9'\n"
                                       << "device_file: '" << path("device.json") << "'\n"
                                       << "log_file: '" << path("agent.log") << "'\n";
    return p;
  }
  fs::path dir_;
};

TEST_F(ServiceStart, AConfigurationThatCannotBeLoadedIsRecordedAsItsLine) {
  Manager m;
  const std::string missing = path("none.yaml");
  EXPECT_EQ(runDaemon({"--config", missing}, m.calls()), 1);
  ASSERT_TRUE(m.reason);
  EXPECT_EQ(m.reason->rfind("config load: ", 0), 0u) << *m.reason;
  EXPECT_NE(m.reason->find("none.yaml"), std::string::npos) << *m.reason;
  EXPECT_EQ(m.exitStatus, 1);
}

TEST_F(ServiceStart, AMissingDeviceStateIsRecordedAsTheErrorLineLogged) {
  Manager m;
  EXPECT_EQ(runDaemon({"--config", writeConfig()}, m.calls()), 1);
  ASSERT_TRUE(m.reason);
  std::ifstream in(path("agent.log"), std::ios::binary);
  std::string logged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(*m.reason, logged) << "the event carries the line the log file got";
  EXPECT_NE(m.reason->find("\"level\":\"ERROR\",\"msg\":\"device.json missing; run "
                           "`vellicore-dpc enroll` first\",\"err\":"),
            std::string::npos)
      << *m.reason;
  EXPECT_EQ(m.exitStatus, 1);
}

TEST_F(ServiceStart, OutsideAServiceNothingIsRecordedAndTheStatusIsReturned) {
  Manager m;
  m.service = false;
  EXPECT_EQ(runDaemon({"--config", writeConfig()}, m.calls()), 1);
  EXPECT_FALSE(m.reason);
  EXPECT_FALSE(m.exitStatus);
}

#ifdef _WIN32
using platform::test::letEveryoneChange;

TEST_F(ServiceStart, AConfigurationOthersCanChangeIsRefusedByTheServiceAlone) {
  const std::string config = writeConfig();
  ASSERT_TRUE(letEveryoneChange(config));
  Manager m;
  EXPECT_EQ(runDaemon({"--config", config}, m.calls()), 1);
  ASSERT_TRUE(m.reason);
  EXPECT_EQ(*m.reason, "config load: " + config +
                           ": not used by the service: others than SYSTEM and Administrators can "
                           "change it (" +
                           config + ": Everyone may change it)\n");
  EXPECT_FALSE(fs::exists(path("agent.log"))) << "its log_file was not taken";

  // An administrator's console run reads it as before (and stops for want of device.json).
  m = Manager{};
  m.service = false;
  EXPECT_EQ(runDaemon({"--config", config}, m.calls()), 1);
  std::ifstream in(path("agent.log"), std::ios::binary);
  std::string logged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(logged.find("device.json missing"), std::string::npos) << logged;
}

TEST_F(ServiceStart, ADeviceStateOthersCanChangeIsRefusedWithItsPath) {
  const std::string config = writeConfig();
  // Incomplete too: only the refusal stops it before the daemon would serve.
  std::ofstream(path("device.json"), std::ios::binary) << "{}";
  ASSERT_TRUE(letEveryoneChange(path("device.json")));
  Manager m;
  EXPECT_EQ(runDaemon({"--config", config}, m.calls()), 1);
  ASSERT_TRUE(m.reason);
  EXPECT_NE(m.reason->find("\"level\":\"ERROR\",\"msg\":\"device.json refused\""),
            std::string::npos)
      << *m.reason;
  EXPECT_NE(m.reason->find("Everyone may change it"), std::string::npos) << *m.reason;
  EXPECT_NE(m.reason->find("device.json: not used by the service"), std::string::npos) << *m.reason;
}
#endif

}  // namespace
}  // namespace vdpc::daemon
