// The agent against a broker that speaks garbage: every broken connection is
// a loss, reconnection keeps its schedule, memory stays bounded whatever the
// broker claims or sends (a command too large for it is read past), and
// commands still run once a sane broker answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "agent_env.h"
#include "fake_broker.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using mqtt::testing::FakeBroker;
using mqtt::testing::FakeConn;
using mqtt::testing::msBetween;
using mqtt::testing::PacketType;

class HostileBroker : public AgentTest {};

TEST_F(HostileBroker, LossesReconnectOnScheduleWithBoundedMemory) {
  const std::string topic = env.topic();
  constexpr size_t kMiB = 1 << 20;
  constexpr int kStreamedMiB = 128;
  std::atomic<int> agentPid{0};
  std::atomic<long> baselineKB{0};
  std::atomic<bool> streamCut{false};
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> cutAt{0};

  FakeBroker broker([&](FakeConn& c, int index) {
    mqtt::testing::acceptAndGrant(c);
    switch (index) {
      case 0: {
        // A command that claims the largest length there is, then 128 MiB
        // of it before the connection breaks: the agent reads it past
        // instead of buffering it.
        eventually([&] { return agentPid != 0; }, 5s);
        baselineKB = statusKB(agentPid, "VmRSS");
        std::string head = "\x32\xff\xff\xff\x7f"s;
        head += static_cast<char>(topic.size() >> 8);
        head += static_cast<char>(topic.size() & 0xff);
        head += topic + "\x00\x05"s;
        c.send(head);
        const std::string chunk(kMiB, 'A');
        for (int i = 0; i < kStreamedMiB && !c.eof(); ++i) c.send(chunk);
        streamCut = !c.eof();
        cutAt = Clock::now().time_since_epoch().count();
        return;  // closes the connection
      }
      case 1: {
        // A command whose 8 MiB body breaks off half way.
        std::string p = mqtt::client::encodePublish(topic, std::string(8 * kMiB, 'x'), 1, 7);
        c.send(p.substr(0, p.size() / 2));
        return;  // closes the connection
      }
      case 2:
        c.send("\x30\xff\xff\xff\xff\x01"s);  // a length of five bytes
        break;
      case 3:
        c.send("\x00\x00"s);  // the reserved packet type
        break;
      default:
        c.send(
            mqtt::client::encodePublish(topic, R"({"id":"after-hostile","type":"locate"})", 1, 9));
        c.expect(PacketType::Puback, 20s);
        while (!c.eof() && !broker.stopping()) c.drainUntilClosed(200ms);
        return;
    }
    c.drainUntilClosed(5s);
  });

  env.writeDevice(broker.url());
  env.writeConfig();
  env.startAgent();
  agentPid = env.agent().pid();

  ASSERT_TRUE(env.waitForAcks("after-hostile", 2, 40s)) << env.agentLog();
  EXPECT_EQ(env.acks("after-hostile").back().status, "done");
  EXPECT_EQ(env.logCount("\"msg\":\"mqtt connection lost\""), 4) << env.agentLog();
  EXPECT_EQ(env.logCount("\"msg\":\"mqtt subscribed\""), 5) << env.agentLog();
  EXPECT_FALSE(env.agent().wait(0ms).has_value()) << "the agent stopped";

  // An isolated loss reconnects at once; the losses that follow it within
  // seconds wait 1, 2 and 4 seconds, each drawn from its upper half. The
  // first loss came when the stream was cut.
  auto t = broker.acceptTimes();
  ASSERT_GE(t.size(), 5u);
  t[0] = Clock::time_point(Clock::duration(cutAt.load()));
  const long expected[] = {0, 1000, 2000, 4000};
  for (int i = 0; i < 4; ++i) {
    const long gap = msBetween(t[i], t[i + 1]);
    EXPECT_GE(gap, expected[i] / 2 - 50) << "before connection " << i + 1;
    EXPECT_LT(gap, expected[i] + 2000) << "before connection " << i + 1;
  }

  // The agent's peak never came near what the broker claimed or sent.
  EXPECT_TRUE(streamCut.load());
  const long peakKB = statusKB(agentPid, "VmHWM");
  ASSERT_GT(baselineKB.load(), 0);
  RecordProperty("rss_baseline_kb", static_cast<int>(baselineKB.load()));
  RecordProperty("rss_peak_kb", static_cast<int>(peakKB));
  EXPECT_LT(peakKB - baselineKB, 48 * 1024)
      << "baseline " << baselineKB << " kB, peak " << peakKB << " kB";
}

}  // namespace
}  // namespace vdpc::testlib
