// The session against a real mosquitto on loopback: subscription, ordering,
// persistence across restarts and new processes, transports, TLS and pins,
// credentials and ACLs.
#include "broker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "certs.h"
#include "child.h"
#include "log_capture.h"
#include "mqtt/session.h"
#include "mqtt/tls.h"

namespace vdpc::mqtt {
namespace {

using namespace std::chrono_literals;
using testlib::Broker;
using testlib::BrokerOptions;
using testlib::eventually;

const std::string kTopic = "tenant/t-1/device/d-1/cmd";

// Recognisable credentials: no captured log line may hold them.
const std::string kToken = "mqtt-device-token-4e8b1c";
const std::string kBrokerPassword = "broker-password-77d0aa";

// Every log this suite captures is searched for the credentials on its way out.
struct LogCapture : testlib::LogCapture {
  ~LogCapture() {
    for (const auto& secret : {kToken, kBrokerPassword}) {
      EXPECT_EQ(count({secret}), 0) << "a credential was logged";
    }
  }
};

struct Received {
  std::mutex mu;
  std::vector<std::string> payloads;
  std::atomic<int> inside{0}, maxInside{0};
  std::chrono::milliseconds hold{0};
  HandlerFunc handler() {
    return [this](const std::string&, std::string_view p) {
      maxInside = std::max(maxInside.load(), ++inside);
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      {
        std::lock_guard lk(mu);
        payloads.emplace_back(p);
      }
      --inside;
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return payloads;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return payloads.size();
  }
};

client::Timings quick() {
  client::Timings t;
  t.connectRetry = 300ms;
  t.reconnectInitial = 200ms;
  t.reconnectMax = 1s;
  t.connectTimeout = 5s;
  t.dialTimeout = 5s;
  return t;
}

std::unique_ptr<Client> session(const std::string& url, HandlerFunc h, const support::Logger* log,
                                std::vector<std::string> pins = {}, std::string tenant = "t-1",
                                std::string device = "d-1", std::string token = kToken) {
  auto s = New(std::move(h), url, std::move(tenant), std::move(device), std::move(token),
               std::move(pins), log, quick());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

TEST(Broker, SubscribesAtQos1AndDeliversInOrderOneAtATime) {
  Broker broker;
  LogCapture log;
  Received rx;
  rx.hold = 30ms;
  auto s = session(broker.url(), rx.handler(), &log.logger);
  ASSERT_TRUE(s->Connect(10s).has_value());
  ASSERT_TRUE(eventually([&] { return log.count({"mqtt subscribed", kTopic}) == 1; }, 10s));
  EXPECT_NE(broker.log().find(kTopic + " (QoS 1)"), std::string::npos) << broker.log();
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back("m" + std::to_string(i));
    broker.publish(kTopic, want.back());
  }
  ASSERT_TRUE(eventually([&] { return rx.size() == 5; }, 10s));
  EXPECT_EQ(rx.get(), want);
  EXPECT_EQ(rx.maxInside.load(), 1);
  s->Disconnect();
}

TEST(Broker, ResubscribesAfterRestartAndKeepsTheSessionWhileAway) {
  Broker broker;
  LogCapture log;
  Received rx;
  auto s = session(broker.url(), rx.handler(), &log.logger);
  ASSERT_TRUE(s->Connect(10s).has_value());
  ASSERT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 1; }, 10s));

  broker.restart();
  ASSERT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 2; }, 15s));
  EXPECT_EQ(log.count({"\"WARN\"", "mqtt connection lost"}), 1);
  broker.publish(kTopic, "after-restart");
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }, 10s));

  // Away: the broker queues for the persistent session; a new client with
  // the same identity gets the messages on its first connection.
  s->Disconnect();
  s.reset();
  broker.publish(kTopic, "away-1");
  broker.publish(kTopic, "away-2");
  Received rx2;
  auto s2 = session(broker.url(), rx2.handler(), &log.logger);
  ASSERT_TRUE(s2->Connect(10s).has_value());
  ASSERT_TRUE(eventually([&] { return rx2.size() == 2; }, 10s));
  EXPECT_EQ(rx2.get(), (std::vector<std::string>{"away-1", "away-2"}));
}

// Run only by the test below, as its child: an agent whose command hangs
// until it is killed.
TEST(AgentChild, DISABLED_HangsInACommand) {
  const char* url = std::getenv("VDPC_MQTT_CHILD_URL");
  const char* mark = std::getenv("VDPC_MQTT_CHILD_MARK");
  ASSERT_TRUE(url != nullptr && mark != nullptr) << "runs only as a child of its parent test";
  auto s = session(
      url,
      [&](const std::string&, std::string_view p) {
        testlib::writeText(mark, std::string(p));
        testlib::sleepMs(60000);
      },
      &support::discardLogger());
  ASSERT_TRUE(s->Connect(10s).has_value());
  testlib::sleepMs(60000);
}

TEST(Broker, CommandOfAKilledAgentRunsAgainAndIsAcknowledged) {
  Broker broker;
  std::string dir = testlib::makeTempDir("vdpc-mend");
  std::string mark = dir + "/mark";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  testlib::ChildSpec procSpec;
  procSpec.argv = {self, "--gtest_also_run_disabled_tests",
                   "--gtest_filter=AgentChild.DISABLED_HangsInACommand"};
  procSpec.env = {{"VDPC_MQTT_CHILD_URL", broker.url()}, {"VDPC_MQTT_CHILD_MARK", mark}};
  testlib::Child agent(procSpec);
  // The child subscribes; then a command arrives and hangs.
  ASSERT_TRUE(
      eventually([&] { return broker.log().find(kTopic + " (QoS 1)") != std::string::npos; }, 10s));
  broker.publish(kTopic, "cmd-1");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }, 10s));
  agent.signal(SIGKILL);
  ASSERT_TRUE(agent.wait(5s).has_value());

  // The restarted agent runs it again, on its first connection.
  LogCapture log;
  Received rx;
  auto s = session(broker.url(), rx.handler(), &log.logger);
  ASSERT_TRUE(s->Connect(10s).has_value());
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }, 10s));
  EXPECT_EQ(rx.get(), std::vector<std::string>{"cmd-1"});
  ASSERT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 1; }, 10s));
  s->Disconnect();
  s.reset();

  // Acknowledged: a further start gets nothing more.
  Received rx3;
  auto s3 = session(broker.url(), rx3.handler(), &support::discardLogger());
  ASSERT_TRUE(s3->Connect(10s).has_value());
  testlib::sleepMs(1000);
  EXPECT_EQ(rx3.size(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(Broker, WebSocketAndLocalSocketTransports) {
  BrokerOptions o;
  o.websocket = true;
  o.unixSocket = true;
  Broker broker(o);
  for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(broker.wsPort()) + "/mqtt",
                                 "unix://" + broker.socketPath()}) {
    LogCapture log;
    Received rx;
    auto s = session(url, rx.handler(), &log.logger);
    ASSERT_TRUE(s->Connect(10s).has_value()) << url;
    ASSERT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 1; }, 10s)) << url;
    broker.publish(kTopic, "via " + url);
    ASSERT_TRUE(eventually([&] { return rx.size() == 1; }, 10s)) << url;
    EXPECT_EQ(rx.get(), std::vector<std::string>{"via " + url});
    s->Disconnect();
  }
}

TEST(Broker, TLSWithAndWithoutPins) {
  std::string dir = testlib::makeTempDir("vdpc-tls");
  auto certs = testlib::makeCerts(dir);
  // The usual verification trusts our test root through this variable.
  ::setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
  BrokerOptions so;
  so.certFile = certs.selfCert;
  so.keyFile = certs.selfKey;
  Broker selfSigned(so);
  BrokerOptions co;
  co.certFile = certs.leafChain;
  co.keyFile = certs.leafKey;
  co.websocket = true;
  Broker chained(co);
  BrokerOptions eo;
  eo.certFile = certs.elsewhereChain;
  eo.keyFile = certs.elsewhereKey;
  Broker elsewhere(eo);

  std::string selfPin = testlib::spkiPinOf(certs.selfCert);
  std::string upper = selfPin;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto at = [](const std::string& scheme, const std::string& host, const Broker& b) {
    return scheme + "://" + host + ":" + std::to_string(b.tlsPort());
  };
  // A refused server is told in the failed attempt's debug line: the reason
  // and, without pins, the issuer of the last certificate presented.
  const std::string mismatch = "spki pin mismatch";
  const std::string bySelf = R"(presented was issued by \"CN=broker.invalid\")";
  const std::string byRoot = R"(presented was issued by \"CN=test-root\")";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> pins;
    std::vector<std::string> refusal;  // empty: accepted
  } cases[] = {
      {"self-signed, key pinned", at("ssl", "127.0.0.1", selfSigned), {selfPin}, {}},
      {"pinned twice, capital scheme",
       at("MQTTS", "localhost", selfSigned),
       {selfPin, selfPin},
       {}},
      {"intermediate's key pinned",
       at("tls", "127.0.0.1", chained),
       {testlib::spkiPinOf(certs.interCert)},
       {}},
      {"upper-case pin", at("ssl", "127.0.0.1", selfSigned), {upper}, {mismatch}},
      {"wrong key",
       at("ssl", "127.0.0.1", selfSigned),
       {testlib::spkiPinOf(certs.otherCert)},
       {mismatch}},
      {"no pins, self-signed",
       at("ssl", "127.0.0.1", selfSigned),
       {},
       {"server certificate for 127.0.0.1 refused: ", bySelf}},
      {"pins ignored for tcps", at("tcps", "127.0.0.1", selfSigned), {selfPin}, {bySelf}},
      {"no pins, trusted chain and name", at("ssl", "localhost", chained), {}, {}},
      {"trusted chain for mqtt+ssl", at("mqtt+ssl", "127.0.0.1", chained), {selfPin}, {}},
      {"trusted chain for wss",
       "wss://localhost:" + std::to_string(chained.wssPort()) + "/mqtt",
       {selfPin},
       {}},
      {"no pins, trusted chain, other name",
       at("ssl", "localhost", elsewhere),
       {},
       {"server certificate for localhost refused: hostname mismatch", byRoot}},
      {"no pins, trusted chain, other address",
       at("ssl", "127.0.0.1", elsewhere),
       {},
       {"server certificate for 127.0.0.1 refused: IP address mismatch", byRoot}},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    const bool ok = tc.refusal.empty();
    auto s = session(tc.url, nullptr, &log.logger, tc.pins);
    auto st = s->Connect(ok ? 10s : 2s);
    EXPECT_EQ(st.has_value(), ok) << tc.name;
    if (ok) {
      EXPECT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 1; }, 10s)) << tc.name;
    } else {
      EXPECT_EQ(st.error().text(), "mqtt connect timeout") << tc.name;
      for (const auto& part : tc.refusal) {
        EXPECT_GE(log.count({"mqtt connect attempt failed", part}), 1) << tc.name << ": " << part;
      }
    }
    s->Disconnect();
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

TEST(Broker, CredentialsClientIdentifierAndACL) {
  BrokerOptions o;
  o.dynsec = true;
  Broker broker(o);
  broker.addDevice("device:d-1", "d-1", kToken, kTopic);
  {
    LogCapture log;
    Received rx;
    auto s = session(broker.url(), rx.handler(), &log.logger);
    ASSERT_TRUE(s->Connect(10s).has_value());
    ASSERT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 1; }, 10s));
    broker.publish(kTopic, "for d-1");
    ASSERT_TRUE(eventually([&] { return rx.size() == 1; }, 10s));
  }
  {
    auto s = session(broker.url(), nullptr, &support::discardLogger(), {}, "t-1", "d-1", "wrong");
    auto st = s->Connect(2s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "mqtt connect timeout");
  }
  {
    // Right user name and password, but another client identifier.
    std::string url = "tcp://device%3Ad-1@127.0.0.1:" + std::to_string(broker.port());
    auto s = session(url, nullptr, &support::discardLogger(), {}, "t-1", "d-2", kToken);
    EXPECT_FALSE(s->Connect(2s).has_value());
  }
  {
    // The URL's user name and password replace the device's identity.
    broker.addDevice("ops", "d-9", kBrokerPassword, "tenant/t-1/device/d-9/cmd");
    std::string url =
        "tcp://ops:" + kBrokerPassword + "@127.0.0.1:" + std::to_string(broker.port());
    LogCapture log;
    auto s = session(url, nullptr, &log.logger, {}, "t-1", "d-9", "not-the-password");
    ASSERT_TRUE(s->Connect(10s).has_value());
    EXPECT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 1; }, 10s));
    // A lost connection's reason is logged too; it must not carry the password.
    broker.restart();
    EXPECT_TRUE(eventually([&] { return log.count({"mqtt subscribed"}) == 2; }, 15s));
  }
  {
    // Allowed in, but not to another tenant's topic.
    LogCapture log;
    auto s = session(broker.url(), nullptr, &log.logger, {}, "t-2", "d-1", kToken);
    ASSERT_TRUE(s->Connect(10s).has_value());
    EXPECT_TRUE(eventually(
        [&] {
          return log.count({"mqtt subscribe failed", "tenant/t-2/device/d-1/cmd"}) == 1;
        },
        10s));
  }
}

}  // namespace
}  // namespace vdpc::mqtt
