// One agent end to end: a real broker, the reference server recording every
// request, the fake Windows tools, and the vellicore-dpc binary as a child:
// the native build, or the Windows build under Wine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"
#include "child.h"

namespace vdpc::testlib {

// How the agent is started and how it names the test's files.
struct AgentRuntime {
  std::vector<std::string> command;        // the agent's program, before its subcommand
  std::map<std::string, std::string> env;  // its whole base environment
  bool windows = false;                    // paths as Z:\... and the Windows fakes
  // The ProgramData folder that the agent sees, as a path of this machine;
  // empty: one per test. Wine sets the variable itself, to its own folder.
  std::string programData;
  // A path of this machine as the agent names it.
  std::string path(const std::string& hostPath) const;

  // build/vellicore-dpc with the Perl fakes of tests/fakes alone on PATH.
  static AgentRuntime native();
  // The cross build's vellicore-dpc.exe under Wine, with its fakes first on the
  // Windows PATH; winBuild is that build tree. The Wine prefix is prefix, or
  // $WINEPREFIX, or winBuild/wineprefix.
  static AgentRuntime wine(const std::string& winBuild, const std::string& prefix = "");
  // The agent takes the system's own programs from the system directory alone:
  // puts the fakes named (e.g. "sc.exe") there, in the Wine prefix, which must
  // exist. A program another test still runs keeps its file.
  void installSystemFakes(const std::string& winBuild, const std::vector<std::string>& tools) const;
};

struct ServerRecord {
  std::string kind;  // redeem, heartbeat, inventory, ack
  std::string path;
  std::string id;      // acks: the command id
  std::string body;    // the request body as received (raw JSON)
  std::string status;  // acks: the body's "status"
};

struct AgentEnvOptions {
  MQTTBroker* broker = nullptr;  // not owned; none: a mosquitto broker of its own
  std::string device = "d-1";    // the device id the server hands out
  AgentRuntime runtime = AgentRuntime::native();
};

class AgentEnv {
 public:
  static constexpr const char* kDeviceToken = "device-token-5c1e7d";
  static constexpr const char* kEnrollToken = "enroll-token-9a2b4f";
  static constexpr const char* kTenant = "t-1";

  explicit AgentEnv(AgentEnvOptions opt = {});
  ~AgentEnv();

  const AgentRuntime& runtime() const { return runtime_; }
  MQTTBroker& broker() { return *broker_; }
  const std::string& dir() const { return dir_; }
  const std::string& device() const { return device_; }
  static std::string topicOf(const std::string& device) {
    return std::string("tenant/") + kTenant + "/device/" + device + "/cmd";
  }
  std::string topic() const { return topicOf(device_); }

  // The reference server; with apiDown the configuration points at a closed port.
  void startServer();
  void stopServer() { server_.stop(); }
  int apiPort() const { return apiPort_; }

  // The api_url of later configurations (default: the reference server).
  void useAPI(const std::string& url) { apiURL_ = url; }
  // Writes config.yaml; extra is appended as YAML lines.
  void writeConfig(const std::string& extra = "");
  // Writes device.json as enrollment would have; brokerURL replaces the
  // real broker's address.
  void writeDevice(const std::string& brokerURL = "");
  std::string configPath() const { return dir_ + "/config.yaml"; }
  std::string programDataDir() const {
    return runtime_.programData.empty() ? dir_ + "/programdata" : runtime_.programData;
  }
  // The configuration's path as the agent's --config names it.
  std::string configArg() const { return runtime_.path(configPath()); }

  // Starts `vellicore-dpc run`; the fakes come first on its PATH.
  // cwd: its working directory (default: the test's).
  void startAgent(const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  Child& agent() { return agent_; }
  // Runs the binary to its end (enroll, inventory) and returns its status;
  // what it wrote goes to err and out.
  int runOnce(const std::vector<std::string>& args, std::string* err = nullptr,
              std::string* out = nullptr, const std::map<std::string, std::string>& env = {});

  // Checks the agent's output so far for secrets and sanitizer reports, then
  // starts its log afresh: later counts see only the runs that follow.
  void startNewLog() const;
  std::string agentLog() const;
  std::vector<std::string> agentLines() const;
  bool waitForLog(const std::string& part, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  int logCount(const std::string& part) const;

  std::vector<ServerRecord> records() const;
  std::vector<ServerRecord> acks(const std::string& id) const;
  bool waitForAcks(const std::string& id, size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string toolLog() const;

  void publish(const std::string& payload) { broker_->publish(topic(), payload); }
  // Sets the reference server's fault (its /_control/fault body); true on 204.
  // Empty when the server took the fault; otherwise what went wrong, with the
  // server's own log.
  std::string setFault(const std::string& body) const;

  // Fails the test when a secret shows up in anything the agent printed.
  void expectNoSecretsInOutput() const;
  // Fails the test when a sanitized agent printed a report.
  void expectNoSanitizerReports() const;

 private:
  std::map<std::string, std::string> agentEnv(
      const std::map<std::string, std::string>& extra) const;

  AgentRuntime runtime_;
  std::string dir_;
  std::string device_;
  std::unique_ptr<Broker> ownBroker_;
  MQTTBroker* broker_;
  Child server_;
  int apiPort_ = 0;
  std::string apiURL_;
  Child agent_;
  int agentRuns_ = 0;
};

// Writes the configuration, starts the agent and waits until it is subscribed.
void startSubscribed(AgentEnv& env, const std::string& extraConfig = "");

// Starts the agent, waits until it is subscribed, then until it takes stop
// signals: their handlers are registered right after the loops start, so the
// first heartbeat of this run and a short pause cover that.
void startStoppable(AgentEnv& env, const std::string& extraConfig = "");

// An agent test: server started and device written before, output checked
// for secrets and sanitizer reports after.
class AgentTest : public ::testing::Test {
 protected:
  explicit AgentTest(AgentEnvOptions opt = {}) : env(std::move(opt)) {}
  void SetUp() override {
    env.startServer();
    env.writeDevice();
  }
  void TearDown() override {
    env.expectNoSecretsInOutput();
    env.expectNoSanitizerReports();
  }
  void startSubscribed(const std::string& extraConfig = "") {
    testlib::startSubscribed(env, extraConfig);
  }

  AgentEnv env;
};

}  // namespace vdpc::testlib
