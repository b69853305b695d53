// The daemon under injected faults: a broker that keeps dying, an API server
// that fails or stalls. Commands may be delivered twice; none may be lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_env.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FaultsTest : public AgentTest {
 protected:
  // How many final ("done") acknowledgements each command got.
  std::map<std::string, int> finals(const std::vector<std::string>& ids) const {
    std::map<std::string, int> n;
    for (const auto& id : ids) n[id] = 0;
    // One read of the records: a soak has thousands of commands.
    for (const auto& r : env.records()) {
      auto it = n.find(r.id);
      if (r.kind == "ack" && it != n.end()) it->second += r.status == "done";
    }
    return n;
  }
};

TEST_F(FaultsTest, BrokerKilledAndRestartedWhileCommandsFlowLosesNothing) {
  startSubscribed();
  std::vector<std::string> ids;
  auto publish = [&](const std::string& id) {
    ids.push_back(id);
    env.publish(R"({"id":")" + id + R"(","type":"locate"})");
  };
  constexpr int kRestarts = 4;
  for (int round = 0; round < kRestarts; ++round) {
    for (int i = 0; i < 3; ++i) publish("r" + std::to_string(round) + "-live-" + std::to_string(i));
    env.broker().stop();
    env.broker().start();
    // Queued in the device's stored session while the agent reconnects.
    for (int i = 0; i < 3; ++i)
      publish("r" + std::to_string(round) + "-queued-" + std::to_string(i));
    ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"", round + 2, 40s)) << env.agentLog();
  }
  for (int i = 0; i < 3; ++i) publish("last-" + std::to_string(i));

  int lost = 0, duplicated = 0;
  bool complete = eventually(
      [&] {
        lost = duplicated = 0;
        for (auto& [id, n] : finals(ids)) {
          lost += n == 0;
          duplicated += n > 1 ? n - 1 : 0;
        }
        return lost == 0;
      },
      60s);
  RecordProperty("published", static_cast<int>(ids.size()));
  RecordProperty("duplicated", duplicated);
  EXPECT_TRUE(complete) << lost << " of " << ids.size() << " commands lost\n" << env.agentLog();
  EXPECT_EQ(lost, 0);
  EXPECT_FALSE(env.agent().wait(0ms).has_value()) << "the agent stopped";
}

TEST_F(FaultsTest, ServerErrorsAndStallsDoNotStopCommands) {
  // Heartbeats every second so their failures are in play too.
  startSubscribed("heartbeat_s: 1\n");
  struct Case {
    const char* name;
    std::string fault;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {"every-500", R"({"status":500,"body":"{\"error\":\"boom\"}"})", 20s},
      {"ack-503", R"({"status":503,"kind":"ack"})", 20s},
      // The connection dropped half way through every answer's body.
      {"every-cut", R"({"status":500,"cut":true})", 20s},
      // Past the client's 30 s request timeout.
      {"ack-stall", R"({"status":0,"delay_ms":33000,"kind":"ack"})", 50s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string during = std::string(c.name) + "-during";
    const std::string after = std::string(c.name) + "-after";
    int failedBefore = env.logCount("\"msg\":\"ack(acked) failed\"");
    ASSERT_EQ(env.setFault(c.fault), "");
    env.publish(R"({"id":")" + during +
                R"(","type":"send_message","params":{"title":"T","text":")" + during + R"("}})");
    // The command runs although its acknowledgement fails.
    ASSERT_TRUE(env.waitForLog("\"msg\":\"ack(acked) failed\"", failedBefore + 1, c.wait))
        << env.agentLog();
    ASSERT_TRUE(eventually([&] { return env.toolLog().find(during) != std::string::npos; }, c.wait))
        << env.toolLog();
    ASSERT_EQ(env.setFault(R"({"status":0})"), "");
    env.publish(R"({"id":")" + after + R"(","type":"locate"})");
    ASSERT_TRUE(eventually([&] { return finals({after})[after] == 1; }, c.wait)) << env.agentLog();
    EXPECT_FALSE(env.agent().wait(0ms).has_value()) << "the agent stopped";
  }
}

// Run by scripts/soak: commands at a steady rate for VDPC_SOAK_SECONDS while the
// broker restarts every 30 s and heartbeats meet 500s for 5 s of every 20.
TEST_F(FaultsTest, DISABLED_Soak) {
  const char* env_s = std::getenv("VDPC_SOAK_SECONDS");
  const auto total = std::chrono::seconds(env_s != nullptr ? std::atoi(env_s) : 60);
  startSubscribed("heartbeat_s: 2\n");
  const int pid = env.agent().pid();
  std::vector<std::string> ids;
  long peak = 0, atWarm = 0, peakAfterWarm = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto warm = total * 3 / 10;
  bool faultOn = false;
  for (int tick = 0;; ++tick) {  // one tick: 250 ms
    auto now = std::chrono::steady_clock::now() - start;
    if (now >= total) break;
    const std::string id = "s-" + std::to_string(tick);
    ids.push_back(id);
    env.publish(R"({"id":")" + id + R"(","type":"send_message","params":{"title":"S","text":"<)" +
                id + R"(>"}})");
    int second = tick / 4;
    if (tick % 4 == 0) {
      bool want = second % 20 >= 15;
      if (want != faultOn) {
        faultOn = want;
        env.setFault(want ? R"({"status":500,"kind":"heartbeat"})" : R"({"status":0})");
      }
      if (second > 0 && second % 30 == 0) {
        env.broker().stop();
        env.broker().start();
      }
      long rss = statusKB(pid, "VmRSS");
      peak = std::max(peak, rss);
      if (now >= warm) {
        if (atWarm == 0) atWarm = rss;
        peakAfterWarm = std::max(peakAfterWarm, rss);
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  env.setFault(R"({"status":0})");
  int lost = 0, duplicated = 0, acknowledged = 0;
  eventually(
      [&] {
        lost = duplicated = acknowledged = 0;
        for (auto& [id, n] : finals(ids)) {
          lost += n == 0;
          acknowledged += n > 0;
          duplicated += n > 1 ? n - 1 : 0;
        }
        return lost == 0;
      },
      90s);
  const std::string tools = env.toolLog();
  size_t executed = 0, executions = 0;
  for (const auto& id : ids) {
    size_t n = countOf(tools, "<" + id + ">");
    executed += n > 0;
    executions += n;
  }
  long final = statusKB(pid, "VmRSS");
  std::printf(
      "soak: seconds=%lld published=%zu executed=%zu executions=%zu acknowledged=%d "
      "duplicated=%d lost=%d rss_peak_kb=%ld rss_after_warmup_kb=%ld "
      "rss_peak_after_warmup_kb=%ld rss_final_kb=%ld growth_after_warmup_kb=%ld\n",
      static_cast<long long>(total.count()), ids.size(), executed, executions, acknowledged,
      duplicated, lost, peak, atWarm, peakAfterWarm, final, peakAfterWarm - atWarm);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(executed, ids.size());
  // Flat after warm-up on the plain build scripts/soak makes; sanitizer
  // allocators hold freed memory back and would not be.
  EXPECT_LT(peakAfterWarm - atWarm, 1024) << "kB of growth after warm-up";
  EXPECT_FALSE(env.agent().wait(0ms).has_value()) << "the agent stopped";
}

}  // namespace
}  // namespace vdpc::testlib
