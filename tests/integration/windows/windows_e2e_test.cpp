// The Windows agent end to end: the cross-built vellicore-dpc.exe under Wine,
// against a real broker and the reference server, starting the Windows fakes.
// scripts/test-windows names the cross build in VDPC_WIN_BUILD.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "agent_env.h"
#include "certs.h"
#include "cli_texts.h"
#include "fake_server.h"
#include "support/json.h"
#include "support/json_write.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string winBuild() {
  const char* d = std::getenv("VDPC_WIN_BUILD");
  return d ? d : "";
}

class WindowsAgent : public AgentTest {
 protected:
  WindowsAgent() : AgentTest({.runtime = runtime()}) {}

  // Wine runs its own build of a program in the system directory whatever
  // file is there, unless told to take the file.
  static AgentRuntime runtime() {
    AgentRuntime rt = AgentRuntime::wine(winBuild());
    rt.env["WINEDLLOVERRIDES"] += ";rundll32.exe,shutdown.exe,sc.exe=n";
    return rt;
  }

  void SetUp() override {
    if (winBuild().empty()) GTEST_SKIP() << "VDPC_WIN_BUILD names no Windows build";
    env.runtime().installSystemFakes(winBuild(),
                                     {"powershell.exe", "rundll32.exe", "shutdown.exe", "sc.exe"});
    AgentTest::SetUp();
  }

  // A Windows helper of the build (root-store.exe), run to its end under Wine.
  int helper(const std::string& name, const std::vector<std::string>& args) {
    ChildSpec procSpec;
    procSpec.argv = {"wine", winBuild() + "/fakes/" + name};
    procSpec.argv.insert(procSpec.argv.end(), args.begin(), args.end());
    procSpec.clearEnv = true;
    procSpec.env = env.runtime().env;
    procSpec.stderrPath = env.dir() + "/" + name + ".log";
    Child c(procSpec);
    auto st = c.wait(60s);
    return st.value_or(-1);
  }

  std::vector<std::string> toolArgv(const std::string& tool) {
    std::vector<std::string> argv;
    std::istringstream in(env.toolLog());
    for (std::string line; std::getline(in, line);) {
      std::string name;
      std::vector<std::string> args;
      support::json::Fields f;
      f.text("tool", name).texts("argv", args);
      if (support::json::decode(line, f) && name == tool) return args;
    }
    ADD_FAILURE() << tool << " was not started; tool log:\n" << env.toolLog();
    return argv;
  }

  int records(const std::string& kind) {
    int n = 0;
    for (auto& r : env.records()) n += r.kind == kind;
    return n;
  }
};

TEST_F(WindowsAgent, UsageHelpAndVersionAreTheExactBytes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  std::string version = readText(std::string(VDPC_SOURCE_DIR) + "/VERSION");
  version.erase(version.find_last_not_of("\n") + 1);
  const std::vector<Case> cases = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, "", kUsage},
      {{"run", "-h"}, 0, "", kRunHelp},
      {{"enroll", "--help"}, 0, "", kEnrollHelp},
      {{"inventory", "-h"}, 0, "", kInventoryHelp},
      {{"nope"}, 2, "", "unknown subcommand: nope\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(env.runOnce(c.args, &err, &out), c.status) << c.args.size();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  std::string out, err;
  EXPECT_EQ(env.runOnce({"version"}, &err, &out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("vellicore-dpc " + version + " \\([0-9a-f]+\\)\n")))
      << out;
  EXPECT_EQ(err, "");
}

TEST_F(WindowsAgent, EnrollByLinkAndByCodeStoresTheDevice) {
  std::remove((env.dir() + "/device.json").c_str());
  env.writeConfig();
  const std::string api = "http://127.0.0.1:" + std::to_string(env.apiPort());
  std::string err;
  ASSERT_EQ(env.runOnce({"enroll", "--config", env.configArg(), "--qr",
                         "vellicore://enroll?code=CODE-1&token=" +
                             std::string(AgentEnv::kEnrollToken) + "&api=" + api},
                        &err),
            0)
      << err;
  EXPECT_NE(err.find("\"msg\":\"enrollment successful; run systemctl enable --now vellicore-dpc "
                     "to start daemon\"}\n"),
            std::string::npos)
      << err;
  const std::string stored = readText(env.dir() + "/device.json");
  EXPECT_TRUE(std::regex_match(
      stored,
      std::regex("\\{\n  \"tenant_id\": \"t-1\",\n  \"device_id\": \"d-1\",\n"
                 "  \"device_jwt\": \"device-token-5c1e7d\",\n  \"mqtt_broker\": \"" +
                 env.broker().url() + "\",\n  \"enrolled_at\": \"20[0-9-]{8}T[0-9:]{8}Z\"\n\\}")))
      << stored;
  // The facts come from the fake PowerShell, started by the agent under Wine.
  const std::string recorded = readText(env.dir() + "/records.jsonl");
  EXPECT_NE(recorded.find(R"("kind":"redeem")"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"("device":{"imei":"","manufacturer":"windows",)"
                          R"("model":"Microsoft Windows 11 Pro","os_version":"10.0.22631.22631",)"
                          R"("platform":"windows","serial":")"),
            std::string::npos)
      << recorded;
  EXPECT_EQ(toolArgv("powershell.exe").size(), 4u);

  // By code and token, with the configuration in a folder whose name the ANSI
  // code page cannot hold: the wide command line keeps it.
  const std::string odd = env.dir() + "/konfig-é-日本-Ω";
  fs::create_directories(odd);
  fs::copy_file(env.configPath(), odd + "/config.yaml");
  std::remove((env.dir() + "/device.json").c_str());
  ASSERT_EQ(env.runOnce({"enroll", "--config", env.runtime().path(odd + "/config.yaml"), "--code",
                         "CODE-1", "--token", AgentEnv::kEnrollToken, "--api", api + "/"},
                        &err),
            0)
      << err;
  // The reference server numbers the identities it issues after the first.
  EXPECT_NE(readText(env.dir() + "/device.json").find("\"device_id\": \"d-1-2\""),
            std::string::npos)
      << readText(env.dir() + "/device.json");

  // A wrong token is the server's refusal, status 1.
  EXPECT_EQ(env.runOnce({"enroll", "--config", env.configArg(), "--code", "CODE-1", "--token",
                         "wrong", "--api", api},
                        &err),
            1);
  EXPECT_NE(err.find("\"level\":\"ERROR\",\"msg\":\"enroll\",\"err\":\"redeem 4"),
            std::string::npos)
      << err;
}

TEST_F(WindowsAgent, InventoryPostsTheSnapshotOfTheFakePowerShell) {
  env.writeConfig();
  std::string err;
  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err), 0) << err;
  EXPECT_NE(
      err.find(R"("msg":"inventory posted","packages":3,"distro":"Microsoft Windows 11 Pro"})"),
      std::string::npos)
      << err;
  std::string body;
  for (auto& r : env.records()) {
    if (r.kind == "inventory") body = r.body;
  }
  EXPECT_EQ(body, R"({"arch":"amd64","kernel":"10.0.22631.22631","hostname":"DESKTOP-7H3K2QF",)"
                  R"("distro":"windows","distro_version":"10.0.22631.22631",)"
                  R"("distro_name":"Microsoft Windows 11 Pro","package_manager":"msi",)"
                  R"("package_count":3})");
}

// Windows PowerShell writes to a pipe in the OEM code page (437 or 850 on a
// Western PC), never UTF-8: a localized caption and host name reach the
// server as the text, not as U+FFFD. The fake writes in the page Wine gives.
TEST_F(WindowsAgent, InventoryReadsPowerShellOutputInTheOEMCodePage) {
  const std::string fixtures = env.dir() + "/localized";
  fs::copy(std::string(VDPC_SOURCE_DIR) + "/tests/fakes/fixtures/typical-pc", fixtures);
  auto localize = [](std::string text) {
    for (auto [from, to] : {std::pair{"Microsoft Windows 11 Pro", "Microsoft Windows 11 Educación"},
                            std::pair{"DESKTOP-7H3K2QF", "ESCRITORIO-PEÑA"}}) {
      if (auto at = text.find(from); at != std::string::npos) text.replace(at, strlen(from), to);
    }
    return text;
  };
  for (const char* key : {"os", "computer"}) {
    const std::string out = fixtures + "/" + key + ".out";
    writeText(out, localize(readText(out)));
  }
  env.writeConfig();
  std::string err;
  ASSERT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err, nullptr,
                        {{"VDPC_FAKE_FIXTURES", env.runtime().path(fixtures)},
                         {"VDPC_FAKE_POWERSHELL_OEM", "1"}}),
            0)
      << err;
  std::string body;
  for (auto& r : env.records()) {
    if (r.kind == "inventory") body = r.body;
  }
  EXPECT_EQ(body,
            localize(R"({"arch":"amd64","kernel":"10.0.22631.22631","hostname":"DESKTOP-7H3K2QF",)"
                     R"("distro":"windows","distro_version":"10.0.22631.22631",)"
                     R"("distro_name":"Microsoft Windows 11 Pro","package_manager":"msi",)"
                     R"("package_count":3})"));
  EXPECT_NE(body.find("Educación"), std::string::npos) << body;
}

TEST_F(WindowsAgent, RunTakesCommandsOverTCPAndStopsOnAConsoleControlEvent) {
  startStoppable(env);
  env.publish(R"({"id":"c-1","type":"locate"})");
  ASSERT_TRUE(env.waitForAcks("c-1", 2)) << env.agentLog();
  EXPECT_EQ(env.acks("c-1")[1].status, "done");
  // The line follows the final ack, which the server may have before it is written.
  ASSERT_TRUE(env.waitForLog("\"msg\":\"cmd done\"")) << env.agentLog();

  // Wine raises Ctrl+C (CTRL_C_EVENT) in the process for SIGINT.
  env.agent().signal(SIGINT);
  auto st = env.agent().wait(10s);
  ASSERT_TRUE(st.has_value()) << env.agentLog();
  EXPECT_EQ(*st, 0);
  auto lines = env.agentLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"shutting down\""), std::string::npos) << env.agentLog();
}

TEST_F(WindowsAgent, ScriptArgumentsArriveVerbatimAndOutputIsCaptured) {
  env.writeConfig("script_whitelist: [\"script_tool\"]\n");
  const std::vector<std::string> args = {"two words",  "quote\"inside",  "back\\slash",
                                         "ends\\",     "\\\"both\\\\\"", "",
                                         "%PATH% & |", "tab\there",      "é日本"};
  std::string payload = R"({"id":"s-1","type":"script.run","payload":{"command":"script_tool",)"
                        R"("stdin":"in put","args":[)";
  for (size_t i = 0; i < args.size(); ++i) {
    payload += (i ? "," : "") + support::json::quote(args[i]);
  }
  payload += "]}}";
  env.startAgent(
      {{"VDPC_FAKE_SCRIPT_TOOL_EXE_OUT", "out-text"}, {"VDPC_FAKE_SCRIPT_TOOL_EXE_EXIT", "3"}});
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
  env.publish(payload);
  ASSERT_TRUE(env.waitForAcks("s-1", 2)) << env.agentLog();
  EXPECT_EQ(toolArgv("script_tool.exe"), args);
  EXPECT_NE(env.toolLog().find(R"("stdin":"in put")"), std::string::npos);
  EXPECT_NE(env.acks("s-1")[1].body.find(R"({"error":"exit 3","result":{"at":)"),
            std::string::npos);
  EXPECT_NE(env.acks("s-1")[1].body.find(
                R"("exit_code":3,"ok":false,"stderr":"","stdout":"out-text"},"status":"failed"})"),
            std::string::npos)
      << env.acks("s-1")[1].body;
}

// The allow-list file's fixed path has no drive: on Windows it lies on the
// current drive, where any user may make the folder. Wine gives a file an
// access list from its Unix mode, so the mode stands for who may change it.
TEST_F(WindowsAgent, TheAllowListFileCountsOnlyWhenOnlyAdministratorsCanChangeIt) {
  const std::string drive = env.programDataDir() + "/..";  // drive C: of the prefix
  const std::string folder = drive + "/etc/vellicore";
  fs::create_directories(folder);
  writeText(folder + "/script-whitelist", "# programs\r\nscript_tool\r\n");
  env.writeConfig();
  struct Case {
    fs::perms folder, file;
    const char* blamed;  // as the JSON log line writes it; nullptr: the list counts
  };
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {shared | fs::perms::group_exec | fs::perms::others_exec, shared, nullptr},
           {shared | fs::perms::group_exec | fs::perms::others_exec, fs::perms::all,
            R"(C:\\etc\\vellicore\\script-whitelist: )"},
           {fs::perms::all, shared, R"(C:\\etc\\vellicore: )"},
       }) {
    fs::permissions(folder, c.folder);
    fs::permissions(folder + "/script-whitelist", c.file);
    env.startNewLog();
    // Started on drive C:, where the fixed path then points.
    env.startAgent({}, drive + "/users");
    ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
    const std::string id = "allow-" + std::to_string(++n);
    env.publish(R"({"type":"script.run","payload":{"command":"script_tool"},"id":")" + id + "\"}");
    ASSERT_TRUE(env.waitForAcks(id, 2)) << env.agentLog();
    env.agent().stop();
    const std::string final = env.acks(id)[1].body;
    if (c.blamed == nullptr) {
      EXPECT_EQ(env.logCount("script allow-list file ignored"), 0) << env.agentLog();
      EXPECT_NE(final.find(R"("status":"done")"), std::string::npos) << final;
    } else {
      EXPECT_EQ(env.logCount(std::string("\"level\":\"WARN\",\"msg\":\"script allow-list file "
                                         "ignored\",\"err\":\"") +
                             c.blamed),
                1)
          << env.agentLog();
      EXPECT_NE(final.find("command not in whitelist: script_tool"), std::string::npos) << final;
    }
  }
  fs::remove_all(drive + "/etc");
}

TEST_F(WindowsAgent, DeviceActionsStartTheSystemsProgramsAndAnAllowedWipeEndsTheAgent) {
  const std::string data = env.programDataDir() + "/Vellicore";
  fs::create_directories(data + "/sub");
  writeText(data + "/sub/file", "x");
  startSubscribed("allow_wipe: true\n");
  env.publish(R"({"id":"lock","type":"lock"})");
  env.publish(R"({"id":"msg","type":"send_message","params":{"title":"T","text":" hi "}})");
  env.publish(R"({"id":"boot","type":"restart"})");
  env.publish(R"({"id":"inv","type":"inventory.refresh"})");
  ASSERT_TRUE(env.waitForAcks("inv", 2, 60s)) << env.agentLog();
  for (const char* id : {"lock", "msg", "boot", "inv"}) {
    EXPECT_EQ(env.acks(id)[1].status, "done") << id << ": " << env.acks(id)[1].body;
  }
  EXPECT_EQ(toolArgv("rundll32.exe"), std::vector<std::string>{"user32.dll,LockWorkStation"});
  // Windows has no wall: the message goes to the users' sessions, of which
  // Wine lists none.
  EXPECT_EQ(env.toolLog().find("wall.exe"), std::string::npos) << env.toolLog();
  EXPECT_NE(
      env.acks("msg")[1].body.find(R"("stdout":"message not shown: no user session is active")"),
      std::string::npos)
      << env.acks("msg")[1].body;
  EXPECT_TRUE(
      eventually([&] { return env.toolLog().find("shutdown.exe") != std::string::npos; }, 10s));
  EXPECT_EQ(toolArgv("shutdown.exe"), (std::vector<std::string>{"/r", "/t", "5", "/f"}));
  EXPECT_EQ(records("inventory"), 1);

  env.publish(R"({"id":"wipe","type":"wipe"})");
  auto st = env.agent().wait(20s);
  ASSERT_TRUE(st.has_value()) << env.agentLog();
  EXPECT_EQ(*st, 0);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(toolArgv("sc.exe"), (std::vector<std::string>{"stop", "VellicoreDPC"}));
  ASSERT_EQ(env.acks("wipe").size(), 2u);
  EXPECT_NE(env.acks("wipe")[1].body.find("wiped: ProgramData/Vellicore"), std::string::npos);
}

TEST_F(WindowsAgent, CommandCutOffByTheAgentsEndRunsAgainAfterRestart) {
  const std::string fixtures = env.dir() + "/slow";
  fs::create_directories(fixtures);
  writeText(fixtures + "/default.sleep", "4");
  writeText(fixtures + "/default.out", "slow answer");
  env.writeConfig("script_whitelist: [\"powershell.exe\"]\n");
  const std::map<std::string, std::string> slow = {
      {"VDPC_FAKE_FIXTURES", env.runtime().path(fixtures)}};
  env.startAgent(slow);
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
  env.publish(
      R"({"id":"long","type":"script.run","payload":{"command":"powershell.exe","args":["-Command","x"]}})");
  ASSERT_TRUE(env.waitForAcks("long", 1)) << env.agentLog();
  env.agent().signal(SIGKILL);
  ASSERT_TRUE(env.agent().wait(30s).has_value()) << "the agent outlived its kill";
  ASSERT_EQ(env.acks("long").size(), 1u);

  env.startAgent(slow);
  ASSERT_TRUE(env.waitForAcks("long", 3, 60s)) << env.agentLog();
  env.agent().stop();
  // Run once more, by the new agent alone.
  auto acks = env.acks("long");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[1].status, "acked");
  EXPECT_EQ(acks[2].status, "done");
  EXPECT_NE(acks[2].body.find(R"("stdout":"slow answer")"), std::string::npos) << acks[2].body;
}

// TLS to the broker and to the API, checked by the Windows chain engine: the
// test's root counts once it is in the ROOT store (the user's or the
// machine's), and no longer once removed; a refusal names the issuer of the
// last certificate presented. Pins decide alone for the broker's "ssl", "tls"
// and "mqtts" schemes.
TEST_F(WindowsAgent, TLSChecksUsePinsOrTheWindowsChainEngine) {
  fs::create_directories(env.dir() + "/certs");
  auto certs = makeCerts(env.dir() + "/certs");
  // For localhost, and for another name (elsewhere.invalid), each as a broker
  // and as a TLS front of the reference server.
  struct Server {
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Child> front;
    int httpsPort = 0;
  };
  auto serve = [&](const std::string& chain, const std::string& key, const std::string& name) {
    Server s;
    BrokerOptions opt;
    opt.certFile = chain;
    opt.keyFile = key;
    s.broker = std::make_unique<Broker>(opt);
    s.httpsPort = freePort();
    ChildSpec front;
    front.argv = {"socat",
                  "OPENSSL-LISTEN:" + std::to_string(s.httpsPort) +
                      ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + chain + ",key=" + key,
                  "TCP:127.0.0.1:" + std::to_string(env.apiPort())};
    front.stderrPath = env.dir() + "/socat-" + name + ".log";
    s.front = std::make_unique<Child>(front);
    EXPECT_TRUE(waitForPort(s.httpsPort, 10s)) << name;
    return s;
  };
  Server local = serve(certs.leafChain, certs.leafKey, "local");
  Server elsewhere = serve(certs.elsewhereChain, certs.elsewhereKey, "elsewhere");
  env.useAPI("https://localhost:" + std::to_string(local.httpsPort));
  auto brokerURL = [](const std::string& scheme, const Server& s) {
    return scheme + "://localhost:" + std::to_string(s.broker->tlsPort());
  };

  // The daemon at debug level until its log shows `until` (with commandId,
  // until that command, published on the broker, has been acknowledged
  // through the API). Returns its log.
  auto daemon = [&](const std::string& url, const std::string& pins, const std::string& until,
                    const std::string& commandId = "") {
    env.startNewLog();
    env.writeDevice(url);
    env.writeConfig("log_level: debug\n" + (pins.empty() ? "" : "spki_pins: [\"" + pins + "\"]\n"));
    env.startAgent();
    const bool seen = env.waitForLog(until, 1, 40s);
    if (seen && !commandId.empty()) {
      local.broker->publish(env.topic(), R"({"type":"locate","id":")" + commandId + "\"}");
      EXPECT_TRUE(env.waitForAcks(commandId, 2)) << url;
    }
    env.agent().stop();
    std::string log = env.agentLog();
    env.startNewLog();
    EXPECT_TRUE(seen) << url << ": no " << until << "\n" << log;
    return log;
  };
  const std::string subscribed = "\"msg\":\"mqtt subscribed\"";
  const std::string attemptFailed = "\"msg\":\"mqtt connect attempt failed\"";
  // The broker's check: what the daemon logged until it subscribed or an
  // attempt failed.
  auto broker = [&](const std::string& url, const std::string& pins, bool subscribes) {
    return daemon(url, pins, subscribes ? subscribed : attemptFailed);
  };
  // The API's check: the daemon's first heartbeat to the server, the broker a
  // plain one; what it logged until that heartbeat failed.
  auto api = [&](const Server& s) {
    env.useAPI("https://localhost:" + std::to_string(s.httpsPort));
    std::string log = daemon(env.broker().url(), "", "\"msg\":\"heartbeat initial\"");
    env.useAPI("https://localhost:" + std::to_string(local.httpsPort));
    return log;
  };
  // Whether one line of text holds every part.
  auto has = [](const std::string& text, std::initializer_list<std::string> parts) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  const std::string apiRefused = "\"msg\":\"heartbeat initial\"";
  const std::string brokerRefused = attemptFailed;
  const std::string refused = "server certificate for localhost refused: ";
  const std::string byRoot = R"(; the last certificate presented was issued by \"CN=test-root\")";
  const std::string wrongName = "refused: not issued for this host name or address";

  // The root in no store: refused, the root named; a pinned key still passes.
  std::string out = api(local);
  EXPECT_TRUE(has(out, {apiRefused, refused, byRoot})) << out;
  out = broker(brokerURL("ssl", local), "", false);
  EXPECT_TRUE(has(out, {brokerRefused, refused, byRoot})) << out;
  broker(brokerURL("mqtts", local), spkiPinOf(certs.leafCert), true);

  // Each store in turn, and refused again once the CA left it: the machine's
  // round does not lean on the user's.
  const std::string der = env.dir() + "/certs/ca.der";
  writeText(der, derOf(certs.caCert));
  int commands = 0;
  for (const std::string& store : {std::string("user"), std::string("machine")}) {
    ASSERT_EQ(helper("root-store.exe", {"add", store, env.runtime().path(der)}), 0) << store;
    // Both accepted: the command came over the broker, its acknowledgements
    // went to the API.
    out = daemon(brokerURL("mqtts", local), "", subscribed, "t-" + std::to_string(++commands));
    EXPECT_FALSE(has(out, {"\"level\":\"WARN\""})) << store << out;
    if (store == "user") {
      // Another name than the one dialled: refused by both, unless pinned.
      out = api(elsewhere);
      EXPECT_TRUE(has(out, {apiRefused, wrongName, byRoot})) << out;
      out = broker(brokerURL("tls", elsewhere), "", false);
      EXPECT_TRUE(has(out, {brokerRefused, wrongName, byRoot})) << out;
      broker(brokerURL("tls", elsewhere), spkiPinOf(certs.elsewhereChain), true);
      // A trusted chain with a pin that matches nothing: the pin decides.
      out = broker(brokerURL("ssl", local), spkiPinOf(certs.otherCert), false);
      EXPECT_TRUE(has(out, {brokerRefused, "spki pin mismatch"})) << out;
    }
    ASSERT_EQ(helper("root-store.exe", {"remove", store, env.runtime().path(der)}), 0) << store;
    out = api(local);
    EXPECT_TRUE(has(out, {apiRefused, refused, byRoot})) << store << out;
  }
  // Removing what is not there fails.
  EXPECT_NE(helper("root-store.exe", {"remove", "user", env.runtime().path(der)}), 0);
}

// A proxy that offers NTLM alone and answers a first message with the
// challenge squid's test helper (ntlm_fake_auth) sends. Wine's NTLM gets this
// far: it cannot make the third message without a domain logon.
class NTLMProxy {
 public:
  // The proxy's URL; with a password, it names the user alice too.
  std::string url(const std::string& password = "") const {
    std::string u = server_.url();
    if (!password.empty()) u.insert(u.find("://") + 3, "alice:" + password + "@");
    return u;
  }
  size_t seen() { return server_.requests().size(); }

  // Checks the requests after the first `from`: each has the method wanted,
  // and NTLMSSP's first message ("TlRMTVNTUAAB..."), made by SSPI with the
  // account's own logon, comes exactly when expected, never in the first.
  void expectFirstMessage(size_t from, const std::string& method, bool expected) {
    const auto requests = server_.requests();
    ASSERT_GT(requests.size(), from) << method;
    bool sent = false;
    for (size_t i = from; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, method);
      sent |=
          requests[i].header("Proxy-Authorization").value_or("").starts_with("NTLM TlRMTVNTUAAB");
    }
    EXPECT_EQ(sent, expected) << method;
    if (expected) {
      EXPECT_FALSE(requests[from].header("Proxy-Authorization").has_value())
          << "nothing before the proxy asks";
    }
  }

 private:
  static constexpr const char* kChallenge =
      "TlRMTVNTUAACAAAACQAJAK6qqqoFgghiknQKUO23tj0AAAAAAAA6AFdPUktHUk9VUA==";
  vdpc::testing::FakeServer server_{[](const vdpc::testing::RawRequest& r) {
    vdpc::testing::Reply reply;
    reply.status = 407;
    const bool first = !r.header("Proxy-Authorization").has_value();
    reply.headers = {{"Proxy-Authenticate", first ? "NTLM" : std::string("NTLM ") + kChallenge}};
    return reply;
  }};
};

TEST_F(WindowsAgent, AProxyAskingForNTLMIsAnsweredWithTheAccountsLogonThroughSSPI) {
  NTLMProxy proxy;
  env.writeConfig();
  const std::string secret = "pr0xy-s3cret";
  for (const bool withCredentials : {false, true}) {
    const size_t before = proxy.seen();
    std::string err;
    EXPECT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err, nullptr,
                          {{"HTTP_PROXY", proxy.url(withCredentials ? secret : "")}}),
              1)
        << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    proxy.expectFirstMessage(before, "POST", !withCredentials);
  }
}

TEST_F(WindowsAgent, TheBrokersTunnelAnswersAProxyAskingForNTLMWithTheAccountsLogon) {
  NTLMProxy proxy;
  env.writeConfig("log_level: debug\n");
  // The proxy never opens the tunnel: the broker need not be there.
  env.writeDevice("wss://broker.invalid:443/mqtt");
  const std::string secret = "pr0xy-s3cret";
  for (const bool withCredentials : {false, true}) {
    const size_t before = proxy.seen();
    env.startAgent({{"HTTPS_PROXY", proxy.url(withCredentials ? secret : "")}, {"NO_PROXY", ""}});
    EXPECT_TRUE(env.waitForLog("\"msg\":\"mqtt connect attempt failed\"", 1, 40s))
        << env.agentLog();
    env.agent().stop();
    EXPECT_EQ(env.agentLog().find(secret), std::string::npos) << env.agentLog();
    if (withCredentials) {
      // Basic and Digest alone for a user of the URL: the proxy's NTLM goes unanswered.
      EXPECT_NE(env.agentLog().find("proxy authentication required by 127.0.0.1"),
                std::string::npos)
          << env.agentLog();
    }
    proxy.expectFirstMessage(before, "CONNECT", !withCredentials);
    env.startNewLog();
  }
}

}  // namespace
}  // namespace vdpc::testlib
