// The enroll and inventory subcommands, run as the real binary against the
// reference server with the fake Windows tools on PATH.
#include <gtest/gtest.h>

#include <chrono>

#include "child.h"
#include "config/config.h"
#include "platform/files.h"

namespace vdpc {
namespace {

using namespace std::chrono_literals;

const std::string kEnrollSecret = "ENROLL-SECRET-7f3a";
const std::string kDeviceSecret = "DEVICE-SECRET-91bc";

struct Outcome {
  int status;
  std::string err;
};

class AgentCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testlib::makeTempDir("cli");
    testlib::ChildSpec procSpec;
    procSpec.argv = {std::string(VDPC_BINARY_DIR) + "/tools/devserver/devserver",
                     "--port-file",
                     dir_ + "/port",
                     "--enrollment",
                     "C1:" + kEnrollSecret,
                     "--enrollment",
                     "C2:" + kEnrollSecret,
                     "--device-token",
                     kDeviceSecret,
                     "--broker",
                     "mqtt://127.0.0.1:1883",
                     "--records",
                     dir_ + "/records",
                     "--control",
                     "--lifetime",
                     "240"};
    server_ = testlib::Child(procSpec);
    const int port = testlib::waitForPortFile(dir_ + "/port", 10s);
    ASSERT_NE(port, 0);
    api_ = "http://127.0.0.1:" + std::to_string(port);
    writeConfig(api_ + "/");
  }
  void TearDown() override {
    server_.stop();
    platform::removeTree(dir_);
  }

  void writeConfig(const std::string& api, const std::string& level = "info") {
    testlib::writeText(dir_ + "/config.yaml", "api_url: " + api +
                                                  "\nmqtt_broker: mqtt://127.0.0.1:1883\n"
                                                  "device_file: " +
                                                  dir_ + "/device.json\nlog_level: " + level +
                                                  "\n");
  }

  Outcome agent(std::vector<std::string> args) {
    testlib::ChildSpec procSpec;
    procSpec.argv = {std::string(VDPC_BINARY_DIR) + "/vellicore-dpc"};
    procSpec.argv.insert(procSpec.argv.end(), args.begin(), args.end());
    procSpec.clearEnv = true;
    procSpec.env = {{"PATH", std::string(VDPC_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin"}};
    procSpec.stderrPath = dir_ + "/stderr";
    testlib::Child c(procSpec);
    auto st = c.wait(120s);
    Outcome r{st.value_or(-1), testlib::readText(dir_ + "/stderr")};
    everything_ += r.err;
    return r;
  }

  std::string records() { return testlib::readText(dir_ + "/records"); }

  void TearDownSecrets() {
    everything_ += records();
    EXPECT_EQ(everything_.find(kEnrollSecret), std::string::npos) << everything_;
    EXPECT_EQ(everything_.find(kDeviceSecret), std::string::npos) << everything_;
  }

  std::string dir_, api_, everything_;
  testlib::Child server_;
};

TEST_F(AgentCLI, EnrollByLinkThenPostInventory) {
  auto r = agent({"enroll", "--config", dir_ + "/config.yaml", "--code", "ignored", "--qr",
                  " vellicore://enroll?code=C1&token=" + kEnrollSecret + "&api=" + api_ + " "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(R"("level":"INFO","msg":"enrollment successful; run systemctl enable )"
                       R"(--now vellicore-dpc to start daemon"})"),
            std::string::npos)
      << r.err;
  auto dev = config::LoadDevice(dir_ + "/device.json");
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  EXPECT_EQ(dev->DeviceID, "device-1");
  EXPECT_EQ(dev->TenantID, "tenant-1");
  EXPECT_EQ(dev->DeviceJWT, kDeviceSecret);
  EXPECT_EQ(dev->MQTTBroker, "mqtt://127.0.0.1:1883");

  r = agent({"inventory", "--config", dir_ + "/config.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(R"("msg":"inventory posted","packages":3,)"
                       R"("distro":"Microsoft Windows 11 Pro"})"),
            std::string::npos)
      << r.err;
  std::string rec = records();
  EXPECT_NE(rec.find(R"("kind":"redeem")"), std::string::npos);
  EXPECT_NE(rec.find(R"("user_agent":"vellicore-dpc-linux/amd64","code":"C1","device":{"imei":"",)"
                     R"("manufacturer":"windows","model":"Microsoft Windows 11 Pro")"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find(R"("kind":"inventory")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("authorized":true,"body":{"arch":"amd64",)"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("distro_name":"Microsoft Windows 11 Pro","package_manager":"msi",)"
                     R"("package_count":3})"),
            std::string::npos)
      << rec;
  TearDownSecrets();
}

TEST_F(AgentCLI, EnrollFailuresLeaveTheStoredIdentity) {
  const std::string cfg = dir_ + "/config.yaml";
  auto r = agent(
      {"enroll", "--config", cfg, "--code", "C2", "--token", kEnrollSecret, "--api", api_ + "///"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stored = testlib::readText(dir_ + "/device.json");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(testlib::freePort());
  const Case cases[] = {
      {{"--code", "C2", "--token", kEnrollSecret},
       1,
       R"("msg":"enroll","err":"redeem 409: {\"error\":\"enrollment code already used\"}"})"},
      {{"--code", "C1", "--token", "wrong"},
       1,
       R"("msg":"enroll","err":"redeem 403: {\"error\":\"invalid enrollment code or token\"}"})"},
      {{"--code", "C1", "--token", kEnrollSecret, "--api", closed},
       1,
       R"("msg":"enroll","err":"redeem POST: Post \")" + closed +
           "/api/v1/enrollments/redeem\\\": "},
      {{"--qr", "vellicore://Enroll?code=C1&token=" + kEnrollSecret, "--code", "C1", "--token",
        kEnrollSecret},
       1,
       R"("msg":"qr parse","err":"QR is not vellicore://enroll"})"},
      {{"--qr", "vellicore://enroll?code=C1&token=" + kEnrollSecret + "\x01"},
       1,
       R"("msg":"qr parse","err":"bad QR url: )"},
      {{"--code", "C1"}, 2, R"("msg":"either --qr OR (--code + --token) required"})"},
      {{"--token", kEnrollSecret}, 2, R"("msg":"either --qr OR (--code + --token) required"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"enroll", "--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = agent(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << "want " << c.line << "\ngot " << r.err;
    EXPECT_EQ(testlib::readText(dir_ + "/device.json"), stored);
  }
  TearDownSecrets();
}

TEST_F(AgentCLI, InventoryFailures) {
  const std::string cfg = dir_ + "/config.yaml";
  auto r = agent({"inventory", "--config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"("msg":"device.json missing","err":"open )"), std::string::npos) << r.err;
  EXPECT_EQ(records(), "");

  r = agent(
      {"enroll", "--config", cfg, "--qr", "vellicore://enroll?code=C1&token=" + kEnrollSecret});
  ASSERT_EQ(r.status, 0) << r.err;

  // A long error page: only its first 512 bytes reach the log line.
  testlib::ChildSpec fault;
  fault.argv = {"/usr/bin/curl",
                "-sf",
                "-X",
                "POST",
                "-d",
                R"({"status":500,"body":")" + std::string(600, 'e') + R"(","kind":"inventory"})",
                api_ + "/_control/fault"};
  ASSERT_EQ(testlib::Child(fault).wait(10s), 0);
  r = agent({"inventory", "--config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"("msg":"post","err":"/api/v1/devices/me/inventory/linux 500: )" +
                       std::string(512, 'e') + "\"}"),
            std::string::npos)
      << r.err;

  // A token the server does not know.
  fault.argv.back() = api_ + "/_control/fault";
  fault.argv[5] = R"({"status":0})";
  ASSERT_EQ(testlib::Child(fault).wait(10s), 0);
  testlib::writeText(dir_ + "/device.json",
                     R"({"tenant_id":"t","device_id":"d","device_jwt":"OTHER-TOKEN"})");
  r = agent({"inventory", "--config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"("msg":"post","err":"/api/v1/devices/me/inventory/linux 401: )"),
            std::string::npos)
      << r.err;
  TearDownSecrets();
}

}  // namespace
}  // namespace vdpc
