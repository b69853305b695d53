// The daemon end to end against a real broker, the reference server and the
// fake Windows tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "agent_env.h"
#include "scenarios.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public AgentTest {};

TEST_F(DaemonTest, EnrollThenRunLogsStartAndHeartbeatsOnPeriod) {
  env.writeConfig("heartbeat_s: 2\n");
  std::remove((env.dir() + "/device.json").c_str());
  std::string err;
  ASSERT_EQ(
      env.runOnce({"enroll", "--config", env.configPath(), "--qr",
                   "vellicore://enroll?code=CODE-1&token=" + std::string(AgentEnv::kEnrollToken) +
                       "&api=http://127.0.0.1:" + std::to_string(env.apiPort())},
                  &err),
      0)
      << err;

  env.startAgent();
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
  // The enroll run's lines come first in the shared log.
  auto lines = env.agentLines();
  size_t first = 0;
  while (first < lines.size() && lines[first].find("loaded device") == std::string::npos) ++first;
  ASSERT_LT(first + 1, lines.size()) << env.agentLog();
  EXPECT_NE(lines[first].find("\"level\":\"INFO\",\"msg\":\"loaded device\",\"device_id\":\"d-1\","
                              "\"tenant_id\":\"t-1\"}"),
            std::string::npos);
  // "mqtt subscribed" comes from the connection's own thread and may come first.
  const std::string connected =
      "\"msg\":\"mqtt connected\",\"broker\":\"" + env.broker().url() + "\"}";
  EXPECT_TRUE(std::any_of(lines.begin() + first + 1, lines.end(), [&](const std::string& l) {
    return l.find(connected) != l.npos;
  })) << env.agentLog();
  EXPECT_NE(
      env.agentLog().find("\"msg\":\"mqtt subscribed\",\"topic\":\"tenant/t-1/device/d-1/cmd\""),
      std::string::npos);

  // The first heartbeat goes out at once, then one per period.
  auto heartbeats = [&] {
    int n = 0;
    for (auto& r : env.records()) n += r.kind == "heartbeat";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return heartbeats() >= 1; }, 3s));
  EXPECT_TRUE(eventually([&] { return heartbeats() >= 3; }, 8s)) << heartbeats();
  for (auto& r : env.records()) {
    if (r.kind == "heartbeat") {
      EXPECT_EQ(r.body, "{}");
    }
  }
}

TEST_F(DaemonTest, CommandsAreAcknowledgedInOrderWithExactBodies) { commandsRunInOrder(env); }

TEST_F(DaemonTest, TheSessionOutlivesAnAgentRestart) { sessionOutlivesAnAgentRestart(env); }

TEST_F(DaemonTest, StopSignalsEndTheProcessQuicklyWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    startStoppable(env);
    auto t0 = std::chrono::steady_clock::now();
    env.agent().signal(sig);
    auto st = env.agent().wait(5s);
    ASSERT_TRUE(st.has_value()) << "signal " << sig;
    EXPECT_EQ(*st, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    auto lines = env.agentLines();
    EXPECT_NE(lines.back().find("\"msg\":\"shutting down\""), std::string::npos);
    env.startNewLog();
  }
}

TEST_F(DaemonTest, BrokerRestartReconnectsAndDeliversCommandsPublishedMeanwhile) {
  brokerRestartDeliversWhatWasPublishedMeanwhile(env);
}

TEST_F(DaemonTest, CommandInterruptedByAKillRunsAgainAfterRestart) {
  killedCommandRunsAgainAfterRestart(env);
}

TEST_F(DaemonTest, CommandsStillRunWhenTheServerIsDown) {
  env.stopServer();
  startSubscribed();
  env.publish(R"({"id":"m-1","type":"send_message","params":{"title":"T","text":" hi "}})");
  ASSERT_TRUE(env.waitForLog("\"msg\":\"ack(final) failed\"")) << env.agentLog();
  EXPECT_EQ(env.logCount("\"msg\":\"ack(acked) failed\",\"id\":\"m-1\""), 1);
  EXPECT_EQ(env.logCount("\"msg\":\"ack(final) failed\",\"id\":\"m-1\",\"status\":\"done\""), 1);
  EXPECT_EQ(env.logCount("\"msg\":\"cmd done\""), 0);
  EXPECT_EQ(env.logCount("\"level\":\"WARN\",\"msg\":\"heartbeat initial\""), 1);
  EXPECT_NE(env.toolLog().find(R"("stdin":"[Vellicore] T: hi")"), std::string::npos);
}

TEST_F(DaemonTest, InventoryRefreshWhileThePeriodicPassRuns) {
  // Slow queries make the first periodic pass (30 s after start) last a while.
  const std::string fixtures = env.dir() + "/fixtures";
  std::filesystem::create_directories(fixtures);
  std::filesystem::copy(std::string(VDPC_SOURCE_DIR) + "/tests/fakes/fixtures/typical-pc",
                        fixtures);
  writeText(fixtures + "/os.sleep", "4\n");
  env.writeConfig("inventory_s: 3600\n");
  env.startAgent({{"VDPC_FAKE_FIXTURES", fixtures}});
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();

  auto inventories = [&] {
    int n = 0;
    for (auto& r : env.records()) n += r.kind == "inventory";
    return n;
  };
  // The periodic pass starts 30 s in; its first query sleeps 4 s.
  sleepMs(31000);
  EXPECT_EQ(inventories(), 0);
  env.publish(R"({"id":"inv","type":"inventory.refresh"})");
  ASSERT_TRUE(env.waitForAcks("inv", 2, 30s)) << env.agentLog();
  EXPECT_EQ(env.acks("inv")[1].status, "done") << env.acks("inv")[1].body;
  EXPECT_TRUE(eventually([&] { return inventories() == 2; }, 20s)) << inventories();
}

TEST_F(DaemonTest, UnreachableBrokerTimesOutAfterThirtySecondsAndTheDaemonRunsOn) {
  const int closed = freePort();
  const std::string password = "broker-pw-3e8d";
  writeText(env.dir() + "/device.json",
            std::string(R"({"tenant_id":"t-1","device_id":"d-1","device_jwt":")") +
                AgentEnv::kDeviceToken + R"(","mqtt_broker":"tcp://ops:)" + password +
                "@127.0.0.1:" + std::to_string(closed) + "\"}");
  env.writeConfig();
  auto t0 = std::chrono::steady_clock::now();
  env.startAgent();
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt connect\"", 1, 45s)) << env.agentLog();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 29s);
  EXPECT_EQ(env.logCount("\"level\":\"ERROR\",\"msg\":\"mqtt connect\",\"err\":\"mqtt connect "
                         "timeout\",\"broker\":\"tcp://ops:xxxxx@127.0.0.1:" +
                         std::to_string(closed) + "\"}"),
            1)
      << env.agentLog();
  // The first heartbeat follows the timeout; the daemon keeps running.
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& r : env.records()) {
          if (r.kind == "heartbeat") return true;
        }
        return false;
      },
      5s));
  EXPECT_TRUE(env.agent().running());
  EXPECT_EQ(env.agentLog().find(password), std::string::npos);
}

}  // namespace
}  // namespace vdpc::testlib
