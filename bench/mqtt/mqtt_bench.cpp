// Figures for the command channel against a local mosquitto: a burst of QoS 1
// messages through the session next to mosquitto_sub in the same run, and the
// CPU an idle connected session uses. Prints; asserts nothing.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "broker.h"
#include "certs.h"
#include "child.h"
#include "mqtt/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vdpc::testlib::Broker;

// The ids t-1 and d-1 are also passed to vdpc::mqtt::New, which is given no topic, so they have to
// be changed together.
const std::string kTopic = "tenant/t-1/device/d-1/cmd";
constexpr int kMessages = 10000;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// User plus system time of this process with all its threads. RUSAGE_SELF leaves out children, so
// a broker running as a child process does not count.
double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// With -l, mosquitto_pub sends each line of the file as its own message. Both measurements use the
// same file, so both carry the same load.
void publishBurst(const Broker& b, const std::string& lines) {
  vdpc::testlib::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(b.port()) + " -q 1 -t " +
                       kTopic + " -l < " + lines);
}

}  // namespace

int main() {
  vdpc::testlib::BrokerOptions bo;
  bo.extraConfig = "max_queued_messages 0\n";  // a burst must not be cut
  Broker broker(bo);
  std::string lines = broker.dir() + "/burst.txt";
  std::string text;
  // The number in each message is its position in the burst, which the session's callback uses to
  // check the order.
  for (int i = 0; i < kMessages; ++i) text += "message " + std::to_string(i) + "\n";
  vdpc::testlib::writeText(lines, text);

  // Reference: mosquitto_sub at QoS 1.
  vdpc::testlib::ChildSpec sub;
  sub.argv = {"mosquitto_sub",
              "-h",
              "127.0.0.1",
              "-p",
              std::to_string(broker.port()),
              "-q",
              "1",
              "-t",
              kTopic,
              "-C",
              std::to_string(kMessages)};
  sub.stdoutPath = broker.dir() + "/sub.txt";
  vdpc::testlib::Child ref(sub);
  // Time for the subscription to reach the broker; a message published before that would not be
  // delivered to this subscriber.
  vdpc::testlib::sleepMs(500);
  auto t0 = Clock::now();
  publishBurst(broker, lines);
  // The -C option makes mosquitto_sub exit after kMessages, so the end of the child marks the last
  // arrival.
  ref.wait(120s);
  double refMs = msSince(t0);
  std::string refText = vdpc::testlib::readText(sub.stdoutPath);
  // mosquitto_sub prints one line per message, so newlines count messages.
  long refGot = std::count(refText.begin(), refText.end(), '\n');

  // Atomic so that the callback may run on another thread than the one waiting below.
  std::atomic<int> got{0}, outOfOrder{0};
  auto s = vdpc::mqtt::New(
      [&](const std::string&, std::string_view p) {
        // The messages received so far give the number expected next. If message 5 were lost,
        // message 6 would arrive with got at 5, and it and each later one would count as out of
        // order.
        if (p != "message " + std::to_string(got.load())) ++outOfOrder;
        ++got;
      },
      broker.url(), "t-1", "d-1", "tok", {}, &vdpc::support::discardLogger());
  if (!s || !(*s)->Connect(10s)) return 1;
  vdpc::testlib::sleepMs(500);
  t0 = Clock::now();
  publishBurst(broker, lines);
  // Gives up after 120 s; a shortfall then shows in the printed received count.
  vdpc::testlib::eventually([&] { return got.load() == kMessages; }, 120s);
  double ourMs = msSince(t0);
  std::printf(
      "burst of %d QoS 1 messages: session %.0f ms (%.0f msg/s, %d out of order, %d "
      "received), mosquitto_sub %.0f ms (%.0f msg/s, %ld received)\n",
      kMessages, ourMs, kMessages / ourMs * 1000, outOfOrder.load(), got.load(), refMs,
      kMessages / refMs * 1000, refGot);

  // The main thread only sleeps in this window, so the difference is what the connected session
  // uses: 10 ms would be 0.1 % of one core.
  double c0 = cpuMs();
  vdpc::testlib::sleepMs(10000);
  std::printf("idle connected session: %.1f ms CPU in 10 s\n", cpuMs() - c0);
  (*s)->Disconnect();
  return 0;
}
