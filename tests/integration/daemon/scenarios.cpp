#include "scenarios.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vdpc::testlib {

using namespace std::chrono_literals;

void commandsRunInOrder(AgentEnv& env) {
  startSubscribed(env, "script_whitelist: [\"/bin/sh\"]\n");
  env.publish(R"({"id":"c-1","type":"locate"})");
  env.publish(
      R"({"id":"c-2","type":"script.run","payload":{"command":"/bin/sh","args":["-c","printf out; printf err >&2; exit 3"]}})");
  env.publish(R"({"id":"c-3","type":"Locate"})");
  env.publish("not json");
  env.publish(R"({"id":"c-4","type":"script.run","payload":{"command":"/bin/bash"}})");
  ASSERT_TRUE(env.waitForAcks("c-4", 2)) << env.agentLog();

  EXPECT_EQ(env.acks("c-1")[0].body, R"({"error":"","result":null,"status":"acked"})");
  EXPECT_EQ(env.acks("c-1")[1].body.rfind(R"({"error":"","result":{"at":)", 0), 0u);
  EXPECT_NE(
      env.acks("c-1")[1].body.find(
          R"x("exit_code":0,"ok":true,"stderr":"","stdout":"linux-dpc: locate not supported (no GPS chip)"},"status":"done"})x"),
      std::string::npos);
  EXPECT_NE(env.acks("c-2")[1].body.find(R"({"error":"exit 3","result":{"at":)"),
            std::string::npos);
  EXPECT_NE(env.acks("c-2")[1].body.find(
                R"("exit_code":3,"ok":false,"stderr":"err","stdout":"out"},"status":"failed"})"),
            std::string::npos);
  EXPECT_NE(env.acks("c-3")[1].body.find(R"({"error":"unknown command type: Locate")"),
            std::string::npos);
  EXPECT_NE(env.acks("c-4")[1].body.find(R"({"error":"command not in whitelist: /bin/bash")"),
            std::string::npos);

  // Strictly one command after the other: each final ack before the next "acked".
  std::vector<std::string> order;
  for (auto& r : env.records()) {
    if (r.kind == "ack") order.push_back(r.id + ":" + r.status);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"c-1:acked", "c-1:done", "c-2:acked", "c-2:failed",
                                      "c-3:acked", "c-3:failed", "c-4:acked", "c-4:failed"}));
  EXPECT_EQ(env.logCount("\"msg\":\"bad cmd json\""), 1);
  // "cmd done" follows the final acknowledgement's answer.
  EXPECT_TRUE(env.waitForLog("\"msg\":\"cmd done\"", 4)) << env.agentLog();
  EXPECT_EQ(env.logCount("\"msg\":\"cmd done\""), 4) << env.agentLog();
}

void sessionOutlivesAnAgentRestart(AgentEnv& env) {
  startStoppable(env);
  env.agent().signal(SIGTERM);
  ASSERT_EQ(env.agent().wait(5s), 0);
  env.publish(R"({"id":"away-1","type":"locate"})");
  env.publish(R"({"id":"away-2","type":"locate"})");
  env.startAgent();
  ASSERT_TRUE(env.waitForAcks("away-2", 2, 30s)) << env.agentLog();
  std::vector<std::string> order;
  for (auto& r : env.records()) {
    if (r.kind == "ack") order.push_back(r.id + ":" + r.status);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"away-1:acked", "away-1:done", "away-2:acked",
                                             "away-2:done"}));
}

void brokerRestartDeliversWhatWasPublishedMeanwhile(AgentEnv& env) {
  startSubscribed(env, "log_level: debug\n");
  env.broker().stop();
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt connection lost\"")) << env.agentLog();
  // Right after a failed try, the second or later, the next is 2 s away or
  // more: the agent stays offline while the broker starts and takes the command.
  const std::string failed = "\"msg\":\"mqtt connect attempt failed\"";
  ASSERT_TRUE(env.waitForLog(failed, std::max(env.logCount(failed) + 1, 2), 40s)) << env.agentLog();
  env.broker().start();
  // Queued in the device's stored session until the agent is back.
  env.publish(R"({"id":"during","type":"locate"})");
  ASSERT_EQ(env.logCount("\"msg\":\"mqtt subscribed\""), 1)
      << "back before the command was published, so it was not queued\n"
      << env.agentLog();
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"", 2, 30s)) << env.agentLog();
  ASSERT_TRUE(env.waitForAcks("during", 2, 30s)) << env.agentLog();
  env.publish(R"({"id":"after","type":"locate"})");
  ASSERT_TRUE(env.waitForAcks("after", 2)) << env.agentLog();
}

void killedCommandRunsAgainAfterRestart(AgentEnv& env) {
  startSubscribed(env, "script_whitelist: [\"/bin/sleep\"]\n");
  env.publish(
      R"({"id":"long","type":"script.run","payload":{"command":"/bin/sleep","args":["3"]}})");
  ASSERT_TRUE(env.waitForAcks("long", 1)) << env.agentLog();
  env.agent().signal(SIGKILL);
  ASSERT_TRUE(env.agent().wait(5s).has_value()) << "the agent outlived its kill";
  ASSERT_EQ(env.acks("long").size(), 1u);

  env.startAgent();
  ASSERT_TRUE(env.waitForAcks("long", 3, 30s)) << env.agentLog();
  env.agent().stop();
  // Run once more, by the new agent alone.
  auto acks = env.acks("long");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[1].status, "acked");
  EXPECT_EQ(acks[2].status, "done");
}

}  // namespace vdpc::testlib
