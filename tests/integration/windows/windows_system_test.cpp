// The Windows agent as administrators deploy it, under Wine: the MSI installed
// silently, enrollment, the service started, stopped, upgraded, stopped by a
// wipe and removed; and the machine's WinHTTP proxy and proxy script. These change what every
// program of a Wine prefix sees, so each case has a fresh prefix of its own
// (wineprefix-<case> in the cross build): a clean machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent_env.h"
#include "certs.h"
#include "fake_server.h"
#include "squid.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vdpc::testing::FakeServer;
using vdpc::testing::RawRequest;
using vdpc::testing::Reply;

std::string winBuild() {
  const char* d = std::getenv("VDPC_WIN_BUILD");
  return d ? d : "";
}
std::string prefix() {
  return winBuild() + "/wineprefix-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class WindowsSystem : public AgentTest {
 protected:
  WindowsSystem() : AgentTest({.runtime = AgentRuntime::wine(winBuild(), prefix())}) {}

  void SetUp() override {
    if (winBuild().empty()) GTEST_SKIP() << "VDPC_WIN_BUILD names no Windows build";
    // A new prefix; its server lingers a minute after its last program, then
    // ends by itself. One left by an earlier run of this case goes first.
    ChildSpec procSpec;
    procSpec.clearEnv = true;
    procSpec.env = env.runtime().env;
    procSpec.argv = {"wineserver", "-k"};
    Child(procSpec).wait(30s);
    fs::remove_all(prefix());
    procSpec.argv = {"wineserver", "-p60"};
    Child(procSpec).wait(30s);
    procSpec.argv = {"wine", "cmd.exe", "/c", "exit"};
    ASSERT_EQ(Child(procSpec).wait(180s).value_or(-1), 0) << "cannot make the Wine prefix";
    // Inventory answers from the fake; sc stays the system's own.
    env.runtime().installSystemFakes(winBuild(), {"powershell.exe"});
    AgentTest::SetUp();
  }

  // Runs a Windows program of the prefix to its end, the system's own sc and
  // msiexec rather than the fakes; its output goes to out.
  int wine(const std::vector<std::string>& args, std::string* out = nullptr,
           bool withFakes = false) {
    ChildSpec procSpec;
    procSpec.argv = {"wine"};
    procSpec.argv.insert(procSpec.argv.end(), args.begin(), args.end());
    procSpec.clearEnv = true;
    procSpec.env = env.runtime().env;
    if (!withFakes) procSpec.env.erase("WINEPATH");
    const std::string log = env.dir() + "/wine-" + std::to_string(++runs_) + ".log";
    procSpec.stdoutPath = log;
    procSpec.stderrPath = log + ".err";
    auto st = Child(procSpec).wait(120s);
    if (out) *out = readText(log) + readText(log + ".err");
    return st.value_or(-1);
  }

  std::string serviceState() {
    std::string out;
    wine({"sc", "query", "VellicoreDPC"}, &out);
    return out;
  }
  bool serviceReaches(const std::string& state, std::chrono::milliseconds within = 20s) {
    return eventually([&] { return serviceState().find(state) != std::string::npos; }, within);
  }

  std::string drive(const std::string& windowsPath) {
    std::string p = windowsPath.substr(3);
    std::replace(p.begin(), p.end(), '\\', '/');
    return prefix() + "/drive_c/" + p;
  }

  // A rebuild gets a product code of its own (the name tells builds apart).
  std::string buildMSI(const std::string& version, const std::string& name = "") {
    const std::string out =
        env.dir() + "/vellicore-dpc-" + version + (name.empty() ? "" : "-" + name) + ".msi";
    ChildSpec procSpec;
    procSpec.argv = {std::string(VDPC_SOURCE_DIR) + "/packaging/windows/build-msi", version,
                     winBuild() + "/vellicore-dpc.exe", winBuild() + "/vellicore-dpc-setup.exe",
                     out};
    procSpec.stderrPath = env.dir() + "/build-msi.log";
    EXPECT_EQ(Child(procSpec).wait(120s).value_or(-1), 0) << readText(procSpec.stderrPath);
    return out;
  }

  std::string productCode(const std::string& msi) {
    ChildSpec procSpec;
    procSpec.argv = {"msiinfo", "export", msi, "Property"};
    procSpec.stdoutPath = msi + ".property";
    EXPECT_EQ(Child(procSpec).wait(30s).value_or(-1), 0) << msi;
    const std::string table = readText(procSpec.stdoutPath);
    const size_t at = table.find("\nProductCode\t");
    return at == std::string::npos ? "" : table.substr(at + 13, 38);
  }
  // Registered as Settings -> Apps lists it.
  bool installed(const std::string& productCode) {
    if (productCode.size() != 38) {
      ADD_FAILURE() << "no product code: '" << productCode << "'";
      return false;
    }
    return wine({"reg", "query",
                 "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                     productCode}) == 0;
  }

  int records(const std::string& kind) {
    int n = 0;
    for (auto& r : env.records()) n += r.kind == kind;
    return n;
  }

  int runs_ = 0;
};

TEST_F(WindowsSystem, TheInstalledServiceRunsStopsUpgradesAndIsRemoved) {
  const std::string exe = "C:\\Program Files\\Vellicore\\vellicore-dpc.exe";
  const std::string data = drive("C:\\ProgramData\\Vellicore");
  const std::string log = data + "/logs/vellicore-dpc.log";
  const std::string msi1 = buildMSI("0.9.0");
  const std::string msi2 = buildMSI("0.9.1");
  const std::string msi2rebuilt = buildMSI("0.9.1", "rebuilt");
  ASSERT_NE(productCode(msi2), productCode(msi2rebuilt));

  // A folder prepared before the installation, with a configuration anyone
  // may change (Wine shows a world-writable file as one Everyone may change).
  fs::create_directories(data);
  { std::ofstream(data + "/config.yaml") << "api_url: http://planted.example\n"; }
  fs::permissions(data + "/config.yaml", fs::perms::all);

  // Installed silently: program, service (not started: nothing is enrolled),
  // and the configuration from the properties, whose values stay out of the
  // installer's verbose log; the planted one set aside. (The broker is
  // enrollment's; this one goes unused.)
  std::string out;
  const std::string api = "http://127.0.0.1:" + std::to_string(env.apiPort());
  const std::string password = "pw-7d3e91";
  const std::string broker = "mqtt://agent:" + password + "@127.0.0.1:9";
  ASSERT_EQ(wine({"msiexec", "/i", env.runtime().path(msi1), "/qn", "/l*v", "C:\\install.log",
                  "API_URL=" + api, "MQTT_BROKER=" + broker},
                 &out),
            0)
      << out;
  const std::string installLog = readText(drive("C:\\install.log"));
  EXPECT_NE(installLog.find("ConfigureAgent"), std::string::npos) << installLog;
  EXPECT_EQ(installLog.find(api), std::string::npos) << installLog;
  EXPECT_EQ(installLog.find(password), std::string::npos) << installLog;
  EXPECT_TRUE(fs::exists(drive(exe)));
  EXPECT_TRUE(fs::exists(drive("C:\\Program Files\\Vellicore\\vellicore-dpc-setup.exe")));
  const std::string config = readText(data + "/config.yaml");
  EXPECT_EQ(config,
            "# Written by the installer; edit as needed (see config.yaml.sample).\r\n"
            "api_url: \"" +
                api + "\"\r\nmqtt_broker: \"" + broker + "\"\r\n");
  EXPECT_EQ(readText(data + "/config.yaml.untrusted"), "api_url: http://planted.example\n");
  EXPECT_NE(serviceState().find("STOPPED"), std::string::npos) << serviceState();

  // Enrolled by an administrator with the default configuration, then started.
  ASSERT_EQ(
      wine({exe, "enroll", "--code", "CODE-1", "--token", AgentEnv::kEnrollToken}, &out, true), 0)
      << out;
  ASSERT_TRUE(fs::exists(data + "/device.json"));
  const std::string device = readText(data + "/device.json");
  ASSERT_EQ(wine({"sc", "start", "VellicoreDPC"}, &out), 0) << out;
  ASSERT_TRUE(serviceReaches("RUNNING", 60s)) << serviceState() << readText(log);
  EXPECT_TRUE(eventually([&] { return records("heartbeat") >= 1; }, 20s));
  EXPECT_TRUE(eventually(
      [&] { return readText(log).find("\"msg\":\"mqtt subscribed\"") != std::string::npos; }, 20s))
      << readText(log);
  env.publish(R"({"id":"svc-1","type":"locate"})");
  ASSERT_TRUE(env.waitForAcks("svc-1", 2)) << readText(log);
  EXPECT_EQ(env.acks("svc-1")[1].status, "done");

  // Stopped by the manager: the shutdown path, status 0.
  ASSERT_EQ(wine({"sc", "stop", "VellicoreDPC"}, &out), 0) << out;
  ASSERT_TRUE(serviceReaches("STOPPED")) << serviceState();
  EXPECT_NE(serviceState().find("WIN32_EXIT_CODE    : 0"), std::string::npos) << serviceState();
  std::string lines = readText(log);
  EXPECT_NE(lines.rfind("\"msg\":\"shutting down\"}\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(AgentEnv::kDeviceToken), std::string::npos) << "device token logged";

  // Upgraded: configuration and identity kept, the enrolled service started again.
  ASSERT_EQ(wine({"msiexec", "/i", env.runtime().path(msi2), "/qn"}, &out), 0) << out;
  EXPECT_EQ(readText(data + "/config.yaml"), config);
  EXPECT_EQ(readText(data + "/device.json"), device);
  ASSERT_TRUE(serviceReaches("RUNNING", 60s)) << serviceState() << readText(log);
  EXPECT_FALSE(installed(productCode(msi1)));
  EXPECT_TRUE(installed(productCode(msi2)));
  // An older version does not replace a newer one.
  EXPECT_NE(wine({"msiexec", "/i", env.runtime().path(msi1), "/qn"}, &out), 0) << out;
  EXPECT_NE(serviceState().find("RUNNING"), std::string::npos) << serviceState();

  // The same version rebuilt replaces it rather than installing beside it,
  // and the service it starts takes commands.
  ASSERT_EQ(wine({"msiexec", "/i", env.runtime().path(msi2rebuilt), "/qn"}, &out), 0) << out;
  EXPECT_FALSE(installed(productCode(msi2)));
  EXPECT_TRUE(installed(productCode(msi2rebuilt)));
  EXPECT_EQ(readText(data + "/config.yaml"), config);
  EXPECT_EQ(readText(data + "/device.json"), device);
  ASSERT_TRUE(serviceReaches("RUNNING", 60s)) << serviceState() << readText(log);
  env.publish(R"({"id":"svc-2","type":"locate"})");
  ASSERT_TRUE(env.waitForAcks("svc-2", 2)) << readText(log);
  EXPECT_EQ(env.acks("svc-2")[1].status, "done");

  // Removed with the package installed last: program and service gone, the
  // data folder left in place.
  ASSERT_EQ(wine({"msiexec", "/x", env.runtime().path(msi2rebuilt), "/qn"}, &out), 0) << out;
  EXPECT_EQ(serviceState().find("STATE"), std::string::npos) << serviceState();
  EXPECT_FALSE(fs::exists(drive(exe)));
  EXPECT_FALSE(installed(productCode(msi2rebuilt)));
  EXPECT_TRUE(fs::exists(data + "/config.yaml"));
  EXPECT_TRUE(fs::exists(data + "/device.json"));

  // Installed again, it starts at once: the PC is enrolled.
  ASSERT_EQ(wine({"msiexec", "/i", env.runtime().path(msi2), "/qn"}, &out), 0) << out;
  ASSERT_TRUE(serviceReaches("RUNNING", 60s)) << serviceState() << readText(log);

  // An allowed wipe ends the service through "sc stop VellicoreDPC" (the
  // system's sc, as the service manager starts the agent without our fakes).
  ASSERT_EQ(wine({"sc", "stop", "VellicoreDPC"}, &out), 0) << out;
  ASSERT_TRUE(serviceReaches("STOPPED")) << serviceState();
  { std::ofstream(data + "/config.yaml", std::ios::app) << "allow_wipe: true\r\n"; }
  ASSERT_EQ(wine({"sc", "start", "VellicoreDPC"}, &out), 0) << out;
  ASSERT_TRUE(serviceReaches("RUNNING", 60s)) << serviceState() << readText(log);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string l = readText(log);
        size_t last = l.rfind("\"msg\":\"loaded device\"");
        return last != std::string::npos &&
               l.find("\"msg\":\"mqtt subscribed\"", last) != std::string::npos;
      },
      20s));
  env.publish(R"({"id":"wipe-1","type":"wipe"})");
  ASSERT_TRUE(env.waitForAcks("wipe-1", 2)) << readText(log);
  EXPECT_EQ(env.acks("wipe-1")[1].status, "done");
  ASSERT_TRUE(serviceReaches("STOPPED", 30s)) << serviceState();
  EXPECT_NE(serviceState().find("WIN32_EXIT_CODE    : 0"), std::string::npos) << serviceState();
}

TEST_F(WindowsSystem, TheServiceRunsAtOnceAndStopsAtAnyTimeWithOrWithoutABroker) {
  const std::string exe = "C:\\Program Files\\Vellicore\\vellicore-dpc.exe";
  const std::string data = drive("C:\\ProgramData\\Vellicore");
  const std::string log = data + "/logs/vellicore-dpc.log";
  std::string out;
  const std::string api = "http://127.0.0.1:" + std::to_string(env.apiPort());
  ASSERT_EQ(
      wine({"msiexec", "/i", env.runtime().path(buildMSI("0.9.0")), "/qn", "API_URL=" + api}, &out),
      0)
      << out;
  // The event source is registered with the agent's message table.
  ASSERT_EQ(wine({"reg", "query",
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VellicoreDPC",
                  "/v", "EventMessageFile"},
                 &out),
            0)
      << out;
  EXPECT_NE(out.find(exe), std::string::npos) << out;
  ASSERT_EQ(
      wine({exe, "enroll", "--code", "CODE-1", "--token", AgentEnv::kEnrollToken}, &out, true), 0)
      << out;
  const std::string device = readText(data + "/device.json");
  const std::string reachable = env.broker().url();
  ASSERT_NE(device.find(reachable), std::string::npos) << device;

  // Started and stopped twice: first with a broker that refuses connections
  // (the stop comes during the first-connection wait), then with the real one.
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(freePort());
  for (const std::string& broker : {refused, reachable}) {
    std::string edited = device;
    edited.replace(edited.find(reachable), reachable.size(), broker);
    { std::ofstream(data + "/device.json", std::ios::binary | std::ios::trunc) << edited; }
    const size_t before = readText(log).size();
    ASSERT_EQ(wine({"sc", "start", "VellicoreDPC"}, &out), 0) << broker << out;
    EXPECT_TRUE(serviceReaches("RUNNING", 2s)) << broker << serviceState() << readText(log);
    if (broker == reachable) {
      ASSERT_TRUE(eventually(
          [&] {
            return readText(log).find("\"msg\":\"mqtt subscribed\"", before) != std::string::npos;
          },
          20s))
          << readText(log);
    } else {
      ASSERT_TRUE(serviceReaches("RUNNING", 20s)) << serviceState() << readText(log);
    }
    ASSERT_EQ(wine({"sc", "stop", "VellicoreDPC"}, &out), 0) << broker << out;
    EXPECT_TRUE(serviceReaches("STOPPED", 2s)) << broker << serviceState();
    ASSERT_TRUE(serviceReaches("STOPPED", 20s)) << broker << serviceState();
    EXPECT_NE(serviceState().find("WIN32_EXIT_CODE    : 0"), std::string::npos) << serviceState();
    const std::string lines = readText(log).substr(before);
    EXPECT_NE(lines.find("\"msg\":\"shutting down\"}\n"), std::string::npos) << broker << lines;
    if (broker == refused) {
      // Stopped inside the 30 s wait: no outcome of it was logged.
      EXPECT_EQ(lines.find("\"msg\":\"mqtt connect"), std::string::npos) << lines;
    }
  }
}

TEST_F(WindowsSystem, TheWinHTTPProxyServesWhenNoProxyVariableIsSet) {
  auto answer = [](const RawRequest&) { return Reply{}; };
  FakeServer machineProxy(answer), variableProxy(answer);
  env.writeConfig();
  auto inventories = [&] { return records("inventory"); };
  const std::string helper = winBuild() + "/fakes/winhttp-proxy.exe";
  const std::string target =
      "http://127.0.0.1:" + std::to_string(env.apiPort()) + "/api/v1/devices/me/inventory/linux";
  std::string err;

  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err), 0) << err;
  EXPECT_EQ(inventories(), 1);
  ASSERT_EQ(wine({helper, "set", "127.0.0.1:" + std::to_string(machineProxy.port())}), 0);
  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err), 0) << err;
  ASSERT_EQ(machineProxy.requests().size(), 1u);
  EXPECT_EQ(machineProxy.requests()[0].target, target);
  EXPECT_EQ(inventories(), 1);

  // A variable, even for the other scheme, keeps the machine's setting out.
  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err, nullptr,
                        {{"HTTP_PROXY", variableProxy.url()}}),
            0)
      << err;
  EXPECT_EQ(variableProxy.requests().size(), 1u);
  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err, nullptr,
                        {{"HTTPS_PROXY", variableProxy.url()}}),
            0)
      << err;
  EXPECT_EQ(inventories(), 2);
  EXPECT_EQ(machineProxy.requests().size(), 1u);

  // The setting's bypass list sends the loopback address direct.
  ASSERT_EQ(wine({helper, "set", "127.0.0.1:" + std::to_string(machineProxy.port()),
                  "<local>;127.0.0.*"}),
            0);
  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err), 0) << err;
  EXPECT_EQ(inventories(), 3);
  EXPECT_EQ(machineProxy.requests().size(), 1u);
  EXPECT_EQ(wine({helper, "reset"}), 0);
}

TEST_F(WindowsSystem, TheAccountsProxyScriptChoosesTheProxyPerEndpoint) {
  FakeServer machineProxy([](const RawRequest&) { return Reply{}; });
  // The script sends the API's port through the proxy and anything else direct.
  const std::string api = std::to_string(env.apiPort());
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (shExpMatch(url, \"*:" +
      api + "/*\")) return \"PROXY 127.0.0.1:" + std::to_string(machineProxy.port()) +
      "\";\n"
      "  return \"DIRECT\";\n}\n";
  FakeServer pacServer([&](const RawRequest&) {
    return Reply{.status = 200,
                 .body = pac,
                 .headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}}};
  });
  env.writeConfig();
  const std::string helper = winBuild() + "/fakes/winhttp-proxy.exe";
  const std::string target = "http://127.0.0.1:" + api + "/api/v1/devices/me/inventory/linux";
  auto inventory = [&](std::map<std::string, std::string> vars = {}) {
    std::string err;
    EXPECT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err, nullptr, vars), 0)
        << err;
  };

  ASSERT_EQ(wine({helper, "autoconfig", pacServer.url() + "/proxy.pac"}), 0);
  inventory();
  EXPECT_EQ(pacServer.requests().size(), 1u);
  ASSERT_EQ(machineProxy.requests().size(), 1u);
  EXPECT_EQ(machineProxy.requests()[0].target, target);
  EXPECT_EQ(records("inventory"), 0);

  // A proxy variable keeps the script out: it is not even fetched.
  inventory({{"NO_PROXY", "example.com"}});
  EXPECT_EQ(pacServer.requests().size(), 1u);
  EXPECT_EQ(machineProxy.requests().size(), 1u);
  EXPECT_EQ(records("inventory"), 1);

  // The static setting comes before the script.
  FakeServer staticProxy([](const RawRequest&) { return Reply{}; });
  ASSERT_EQ(wine({helper, "set", "127.0.0.1:" + std::to_string(staticProxy.port())}), 0);
  inventory();
  EXPECT_EQ(staticProxy.requests().size(), 1u);
  EXPECT_EQ(machineProxy.requests().size(), 1u);
  ASSERT_EQ(wine({helper, "reset"}), 0);

  // A script that cannot be had sends the request direct.
  const int closedPort = [] {
    FakeServer gone([](const RawRequest&) { return Reply{}; });
    return gone.port();
  }();
  ASSERT_EQ(
      wine({helper, "autoconfig", "http://127.0.0.1:" + std::to_string(closedPort) + "/proxy.pac"}),
      0);
  inventory();
  EXPECT_EQ(records("inventory"), 2);
  EXPECT_EQ(machineProxy.requests().size(), 1u);
  EXPECT_EQ(wine({helper, "autoconfig-reset"}), 0);
}

TEST_F(WindowsSystem, CommandsArriveOverWssThroughSquidByTheVariableAndByTheWinHTTPSetting) {
  // The broker's name resolves for squid alone: a command can only come
  // through the proxy's tunnel.
  fs::create_directories(env.dir() + "/certs");
  auto certs = makeCerts(env.dir() + "/certs");
  BrokerOptions bo;
  bo.certFile = certs.elsewhereChain;
  bo.keyFile = certs.elsewhereKey;
  bo.websocket = true;
  Broker broker(bo);
  SquidOptions so;
  so.connectPorts = {broker.wssPort()};
  so.hosts = {{"elsewhere.invalid", "127.0.0.1"}};
  Squid squid(std::move(so));
  const std::string der = env.dir() + "/certs/ca.der";
  writeText(der, derOf(certs.caCert));
  ASSERT_EQ(wine({winBuild() + "/fakes/root-store.exe", "add", "machine", env.runtime().path(der)}),
            0);
  const std::string url = "wss://elsewhere.invalid:" + std::to_string(broker.wssPort()) + "/mqtt";
  const std::string proxyShown = "127.0.0.1:" + std::to_string(squid.port());
  int commands = 0;
  auto roundTrip = [&](const std::map<std::string, std::string>& vars, const std::string& why) {
    env.startNewLog();
    env.writeDevice(url);
    env.writeConfig("log_level: debug\n");
    env.startAgent(vars);
    const bool subscribed = env.waitForLog("\"msg\":\"mqtt subscribed\"", 1, 60s);
    if (subscribed) {
      const std::string id = "w-" + std::to_string(++commands);
      broker.publish(env.topic(), R"({"type":"locate","id":")" + id + "\"}");
      EXPECT_TRUE(env.waitForAcks(id, 2)) << why;
    }
    env.agent().stop();
    const std::string log = env.agentLog();
    EXPECT_TRUE(subscribed) << why << "\n" << log;
    EXPECT_NE(log.find("\"proxy\":\"" + proxyShown + "\",\"proxy_source\":\"" + why + "\""),
              std::string::npos)
        << log;
  };

  roundTrip({{"HTTPS_PROXY", squid.url()}, {"NO_PROXY", "127.0.0.1"}}, "HTTPS_PROXY");
  const std::string helper = winBuild() + "/fakes/winhttp-proxy.exe";
  ASSERT_EQ(wine({helper, "set", proxyShown, "<local>;127.0.0.1"}), 0);
  roundTrip({}, "system setting");
  EXPECT_EQ(wine({helper, "reset"}), 0);
  EXPECT_EQ(commands, 2);
  // squid logs a tunnel once it has ended.
  const std::string tunnel = "CONNECT elsewhere.invalid:" + std::to_string(broker.wssPort()) + " ";
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = squid.accessLog();
        size_t first = log.find(tunnel);
        return first != std::string::npos && log.find(tunnel, first + 1) != std::string::npos;
      },
      10s))
      << squid.accessLog();
}

}  // namespace
}  // namespace vdpc::testlib
