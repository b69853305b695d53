// The client and session against a scripted broker: what a real broker cannot
// be made to show (CONNECT fields, refusals, silence, garbage, timing).
#include "mqtt/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "child.h"
#include "fake_broker.h"
#include "log_capture.h"
#include "mqtt/session.h"

namespace vdpc::mqtt {
namespace {

using namespace std::chrono_literals;
using client::encodeConnack;
using client::encodePublish;
using client::encodeSuback;
using testing::acceptAndGrant;
using testing::FakeBroker;
using testing::FakeConn;
using testing::msBetween;
using testing::Packet;
using testing::PacketType;
using testlib::eventually;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "tenant/t-1/device/d-1/cmd";

using testlib::LogCapture;

struct Received {
  std::mutex mu;
  std::vector<std::string> payloads;
  std::vector<std::string> topics;
  void add(const std::string& t, std::string_view p) {
    std::lock_guard lk(mu);
    topics.push_back(t);
    payloads.emplace_back(p);
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return payloads;
  }
};

client::Timings fast() {
  client::Timings t;
  t.connectRetry = 200ms;
  t.reconnectInitial = 100ms;
  t.reconnectMax = 400ms;
  t.lossWindow = 300ms;
  t.keepAliveCheck = 100ms;
  t.connectTimeout = 3s;
  t.dialTimeout = 3s;
  return t;
}

client::Options optionsFor(const FakeBroker& broker) {
  client::Options o;
  o.broker = broker.url();
  o.clientID = "c";
  o.timings = fast();
  return o;
}

// Collects packets until one matches or the time is up.
std::vector<Packet> readUntil(FakeConn& c, std::function<bool(const Packet&)> stop,
                              std::chrono::milliseconds limit = 5s) {
  std::vector<Packet> out;
  auto end = Clock::now() + limit;
  while (Clock::now() < end && !c.eof()) {
    auto p = c.read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!p) continue;
    out.push_back(*p);
    if (stop(*p)) break;
  }
  return out;
}

bool isPuback(const Packet& p, uint16_t id) {
  return p.type == PacketType::Puback && p.packetID == id;
}

TEST(Session, IdentitySubscriptionStoredMessagesAndDisconnect) {
  std::mutex mu;
  Packet connect, subscribe;
  std::atomic<bool> pubacked{false}, sawDisconnect{false};
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0) return;
    auto p = c.expect(PacketType::Connect);
    if (!p) return;
    // Resent from the stored session before the client subscribes, in the
    // same segment as CONNACK.
    c.send(encodeConnack(true, 0) + encodePublish(kTopic, "", 1, 9, true));
    // The stored message may be acknowledged before or after the SUBSCRIBE goes out.
    bool early = false;
    std::optional<Packet> sub;
    for (const auto& q :
         readUntil(c, [](const Packet& q) { return q.type == PacketType::Subscribe; })) {
      early = early || isPuback(q, 9);
      if (q.type == PacketType::Subscribe) sub = q;
    }
    if (!sub) return;
    {
      std::lock_guard lk(mu);
      connect = *p;
      subscribe = *sub;
    }
    c.send(encodeSuback(sub->packetID, {1}));
    if (early) {
      pubacked = true;
    } else {
      auto got = readUntil(c, [](const Packet& q) { return isPuback(q, 9); });
      pubacked = !got.empty() && isPuback(got.back(), 9);
    }
    for (const auto& q : c.drainUntilClosed(5s)) sawDisconnect = q.type == PacketType::Disconnect;
  });
  LogCapture log;
  Received rx;
  auto s = New([&](const std::string& t, std::string_view p) { rx.add(t, p); }, broker.url(), "t-1",
               "d-1", "tok", {}, &log.logger, fast());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->CmdTopic(), kTopic);
  ASSERT_TRUE((*s)->Connect(5s).has_value());
  ASSERT_TRUE(eventually([&] { return pubacked.load(); }, 5s));
  ASSERT_TRUE(eventually([&] { return log.count({"\"mqtt subscribed\"", kTopic}) == 1; }, 5s));
  {
    std::lock_guard lk(rx.mu);
    EXPECT_EQ(rx.topics, std::vector<std::string>{kTopic});
    EXPECT_EQ(rx.payloads, std::vector<std::string>{""});
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(connect.connect.level, 4);
    EXPECT_EQ(connect.connect.clientID, "d-1");
    EXPECT_EQ(connect.connect.username, "device:d-1");
    EXPECT_EQ(connect.connect.password, "tok");
    EXPECT_FALSE(connect.connect.cleanSession);
    EXPECT_EQ(connect.connect.keepAliveSeconds, 30);
    ASSERT_EQ(subscribe.filters.size(), 1u);
    EXPECT_EQ(subscribe.filters[0].first, kTopic);
    EXPECT_EQ(subscribe.filters[0].second, 1);
  }
  auto t0 = Clock::now();
  (*s)->Disconnect();
  EXPECT_LT(msBetween(t0, Clock::now()), 1000);
  EXPECT_TRUE(eventually([&] { return sawDisconnect.load(); }, 5s));
  testlib::sleepMs(300);
  EXPECT_EQ(broker.connections(), 1);
  EXPECT_EQ(log.count({"mqtt connection lost"}), 0);
}

TEST(Session, CredentialsFromTheURL) {
  struct Case {
    std::string url;  // %d is the port
    std::string token;
    std::string user;
    std::optional<std::string> password;
  } cases[] = {
      {"tcp://u:p@127.0.0.1:%d", "tok", "u", "p"},
      {"tcp://u@127.0.0.1:%d", "tok", "u", "tok"},
      {"localhost:%d", "tok", "device:d-1", "tok"},  // no scheme: plain TCP
      {"tcp://127.0.0.1:%d", "", "device:d-1", std::nullopt},
  };
  for (const auto& tc : cases) {
    std::mutex mu;
    std::optional<Packet> seen;
    FakeBroker broker([&](FakeConn& c, int) {
      auto p = c.expect(PacketType::Connect);
      if (!p) return;
      {
        std::lock_guard lk(mu);
        seen = p;
      }
      c.send(encodeConnack(false, 0));
      c.drainUntilClosed(5s);
    });
    std::string url = tc.url;
    url.replace(url.find("%d"), 2, std::to_string(broker.port()));
    auto s = New(nullptr, url, "t-1", "d-1", tc.token, {}, &support::discardLogger(), fast());
    ASSERT_TRUE(s.has_value()) << url;
    ASSERT_TRUE((*s)->Connect(5s).has_value()) << url;
    std::lock_guard lk(mu);
    ASSERT_TRUE(seen.has_value()) << url;
    EXPECT_EQ(seen->connect.username, tc.user) << url;
    EXPECT_EQ(seen->connect.password, tc.password) << url;
    EXPECT_EQ(seen->connect.clientID, "d-1") << url;
  }
}

TEST(Session, BrokerValuesThatCannotBeUsed) {
  auto bad = New(nullptr, "1.2.3.4:1883", "t", "d", "x", {}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "bad broker url: first path segment in URL cannot contain colon");

  // Parses as "host:abc", but "tcp://host:abc" has no usable port.
  auto noPort = New(nullptr, "host:abc", "t", "d", "x", {}, &support::discardLogger(), fast());
  ASSERT_TRUE(noPort.has_value());
  auto t0 = Clock::now();
  auto st = (*noPort)->Connect(10s);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text(), "mqtt connect timeout");
  EXPECT_LT(msBetween(t0, Clock::now()), 2000);

  auto scheme =
      New(nullptr, "ftp://127.0.0.1:1", "t", "d", "x", {}, &support::discardLogger(), fast());
  ASSERT_TRUE(scheme.has_value());
  auto st2 = (*scheme)->Connect(600ms);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().text(), "mqtt connect timeout");
}

TEST(Session, WithoutCallbackStillAcknowledgesAndRefusedSubscriptionIsReported) {
  std::atomic<bool> pubacked{false};
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0 || !c.expect(PacketType::Connect)) return;
    c.send(encodeConnack(false, 0));
    auto sub = c.expect(PacketType::Subscribe);
    if (!sub) return;
    c.send(encodeSuback(sub->packetID, {0x80}));
    c.send(encodePublish(kTopic, "x", 1, 4));
    auto got = readUntil(c, [](const Packet& q) { return isPuback(q, 4); });
    pubacked = !got.empty() && isPuback(got.back(), 4);
    c.drainUntilClosed(5s);
  });
  LogCapture log;
  auto s = New(nullptr, broker.url(), "t-1", "d-1", "tok", {}, &log.logger, fast());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Connect(5s).has_value());
  EXPECT_TRUE(eventually([&] { return pubacked.load(); }, 5s));
  EXPECT_TRUE(eventually(
      [&] {
        return log.count({"\"ERROR\"", "\"mqtt subscribe failed\"", kTopic, "refused"}) == 1;
      },
      5s));
  EXPECT_EQ(log.count({"mqtt subscribed"}), 0);
}

TEST(Session, RefusedAtEveryLevelRetriesOnSchedule) {
  std::mutex mu;
  std::vector<int> levels;
  FakeBroker broker([&](FakeConn& c, int) {
    auto p = c.expect(PacketType::Connect);
    if (!p) return;
    {
      std::lock_guard lk(mu);
      levels.push_back(p->connect.level);
    }
    c.send(encodeConnack(false, 5));
    c.drainUntilClosed(2s);
  });
  LogCapture log;
  auto s = New(nullptr, broker.url(), "t-1", "d-1", "bad-secret", {}, &log.logger, fast());
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->Connect(500ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "mqtt connect timeout");
  ASSERT_TRUE(eventually([&] { return broker.connections() >= 6; }, 5s));
  (*s)->Disconnect();
  int after = broker.connections();
  testlib::sleepMs(500);
  EXPECT_LE(broker.connections(), after + 1);
  std::lock_guard lk(mu);
  ASSERT_GE(levels.size(), 6u);
  EXPECT_EQ(std::vector<int>(levels.begin(), levels.begin() + 6),
            (std::vector<int>{4, 3, 4, 3, 4, 3}));
  auto t = broker.acceptTimes();
  EXPECT_GE(msBetween(t[1], t[2]), 190);  // retry pause after both levels failed
  EXPECT_GE(msBetween(t[3], t[4]), 190);

  // At debug, each CONNECT's outcome and the wait after the attempt; the
  // fallback to 3.1 follows at once.
  const std::string refused = "connection refused: not authorized";
  EXPECT_GE(log.count({"\"DEBUG\"", "\"mqtt connect attempt failed\"", "\"protocol\":\"3.1.1\"",
                       "\"connack\":5", refused, "\"next_attempt_ms\":0"}),
            3);
  EXPECT_GE(log.count({"\"DEBUG\"", "\"mqtt connect attempt failed\"", "\"protocol\":\"3.1\"",
                       "\"connack\":5", refused, "\"next_attempt_ms\":200"}),
            2);
  EXPECT_EQ(log.count({"bad-secret"}), 0);

  // At info nothing of it shows.
  LogCapture infoLog(support::Level::Info);
  auto quiet = New(nullptr, broker.url(), "t-1", "d-1", "bad-secret", {}, &infoLog.logger, fast());
  ASSERT_TRUE(quiet.has_value());
  ASSERT_FALSE((*quiet)->Connect(300ms).has_value());
  (*quiet)->Disconnect();
  EXPECT_EQ(infoLog.count({}), 0);
}

TEST(Session, AttemptThatFailsInTransportAndOneThatSucceedsAreLogged) {
  // A port with nothing listening, then a broker.
  int closedPort = 0;
  {
    FakeBroker gone([](FakeConn&, int) {});
    closedPort = gone.port();
  }
  LogCapture log;
  auto s = New(nullptr, "tcp://127.0.0.1:" + std::to_string(closedPort), "t-1", "d-1", "tok", {},
               &log.logger, fast());
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE((*s)->Connect(300ms).has_value());
  ASSERT_TRUE(eventually(
      [&] {
        return log.count({"\"mqtt connect attempt failed\"", "dial 127.0.0.1:"}) >= 1;
      },
      2s));
  EXPECT_EQ(log.count({"\"mqtt connect attempt failed\"", "\"connack\""}), 0);
  (*s)->Disconnect();

  FakeBroker broker([](FakeConn& c, int) {
    acceptAndGrant(c);
    c.drainUntilClosed(2s);
  });
  LogCapture ok;
  auto s2 = New(nullptr, broker.url(), "t-1", "d-1", "tok", {}, &ok.logger, fast());
  ASSERT_TRUE((*s2)->Connect(5s).has_value());
  EXPECT_TRUE(eventually(
      [&] {
        return ok.count({"\"DEBUG\"", "\"mqtt connect attempt\"", "\"protocol\":\"3.1.1\"",
                         "\"connack\":0"}) == 1;
      },
      2s));
}

TEST(Session, MessageOverThePacketLimitIsSkippedWithAWarning) {
  std::atomic<bool> acked{false};
  const std::string secret = "do-not-log-" + std::string(16u << 20, 'c');
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0) return;
    acceptAndGrant(c);
    c.send(encodePublish(kTopic, secret, 1, 1) + encodePublish(kTopic, "small", 1, 2));
    auto got = readUntil(
        c, [](const Packet& q) { return isPuback(q, 2); }, 10s);
    acked = got.size() == 2 && isPuback(got[0], 1) && isPuback(got[1], 2);
    c.drainUntilClosed(5s);
  });
  LogCapture log;
  Received rx;
  auto s = New([&](const std::string& t, std::string_view p) { rx.add(t, p); }, broker.url(), "t-1",
               "d-1", "tok", {}, &log.logger, fast());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Connect(5s).has_value());
  ASSERT_TRUE(eventually([&] { return acked.load(); }, 15s));
  EXPECT_EQ(rx.get(), std::vector<std::string>{"small"});
  const std::string bytes = "\"bytes\":" + std::to_string(2 + kTopic.size() + 2 + secret.size());
  EXPECT_EQ(log.count({"\"WARN\"", "\"mqtt message too large, skipped\"", kTopic, bytes}), 1);
  EXPECT_EQ(log.count({"do-not-log"}), 0);
  EXPECT_EQ(broker.connections(), 1);
}

TEST(Client, FallsBackToLevel3OnANewConnectionAndKeepsIt) {
  std::mutex mu;
  std::vector<int> levels;
  FakeBroker broker([&](FakeConn& c, int index) {
    auto p = c.expect(PacketType::Connect);
    if (!p) return;
    {
      std::lock_guard lk(mu);
      levels.push_back(p->connect.level);
    }
    if (index == 0) return c.send(encodeConnack(false, 1));  // unacceptable protocol version
    c.send(encodeConnack(false, 0));
    if (index == 1) {
      testlib::sleepMs(100);
      return;  // drops the connection
    }
    c.drainUntilClosed(5s);
  });
  auto o = optionsFor(broker);
  client::ProtocolClient cl(o);
  auto tok = cl.connect();
  ASSERT_TRUE(tok.waitFor(5s));
  EXPECT_TRUE(tok.status().has_value());
  ASSERT_TRUE(eventually([&] { return broker.connections() == 3; }, 5s));
  ASSERT_TRUE(eventually([&] { return cl.connected(); }, 5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(levels, (std::vector<int>{4, 3, 3}));
}

TEST(Client, RoutesRegisteredBeforeConnectSeeStoredMessages) {
  // Stored messages come right behind CONNACK; only "a/b" has a callback.
  std::mutex mu;
  std::vector<uint16_t> pubacks;
  std::atomic<bool> closed{false};
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0 || !c.expect(PacketType::Connect)) return;
    c.send(encodeConnack(true, 0) + encodePublish("a/b", "routed", 1, 1) +
           encodePublish("x/y", "unrouted", 1, 2) + encodePublish("a/b", "qos0", 0, 0));
    for (const auto& p : c.drainUntilClosed(5s)) {
      std::lock_guard lk(mu);
      if (p.type == PacketType::Puback) pubacks.push_back(p.packetID);
    }
    closed = true;
  });
  Received rx;
  client::ProtocolClient cl(optionsFor(broker));
  cl.addRoute("a/b", [&](const client::Message& m) { rx.add(m.topic, m.payload); });
  ASSERT_TRUE(cl.connect().waitFor(5s));
  ASSERT_TRUE(eventually([&] { return rx.get().size() == 2; }, 5s));
  EXPECT_EQ(rx.get(), (std::vector<std::string>{"routed", "qos0"}));
  testlib::sleepMs(200);
  cl.disconnect(250ms);
  ASSERT_TRUE(eventually([&] { return closed.load(); }, 5s));
  EXPECT_EQ(broker.connections(), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(pubacks, std::vector<uint16_t>{1});
}

TEST(Client, PubackOnlyAfterTheCallbackReturnsAndInOrder) {
  std::mutex mu;
  std::vector<std::pair<uint16_t, Clock::time_point>> pubacks;
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0) return;
    acceptAndGrant(c);
    c.send(encodePublish("a/b", "first", 1, 1) + encodePublish("a/b", "second", 1, 2));
    readUntil(c, [&](const Packet& p) {
      if (p.type != PacketType::Puback) return false;
      std::lock_guard lk(mu);
      pubacks.emplace_back(p.packetID, Clock::now());
      return pubacks.size() == 2;
    });
    c.drainUntilClosed(5s);
  });
  std::atomic<bool> entered{false}, release{false};
  std::atomic<int> inside{0}, maxInside{0};
  Received rx;
  auto o = optionsFor(broker);
  client::ProtocolClient cl(o);
  auto handler = [&](const client::Message& m) {
    maxInside = std::max(maxInside.load(), ++inside);
    if (m.payload == "first") {
      entered = true;
      eventually([&] { return release.load(); }, 5s);
    }
    rx.add(m.topic, m.payload);
    --inside;
  };
  cl.addRoute("a/+", handler);
  ASSERT_TRUE(cl.connect().waitFor(5s));
  ASSERT_TRUE(cl.subscribe("a/+", 1, handler).waitFor(5s));
  ASSERT_TRUE(eventually([&] { return entered.load(); }, 5s));
  testlib::sleepMs(400);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(pubacks.empty()) << "acknowledged while the callback ran";
  }
  auto released = Clock::now();
  release = true;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(mu);
        return pubacks.size() == 2;
      },
      5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(pubacks[0].first, 1);
  EXPECT_EQ(pubacks[1].first, 2);
  EXPECT_GE(pubacks[0].second, released);
  EXPECT_EQ(rx.get(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(maxInside.load(), 1);
}

// QoS 2 is answered as QoS 1 is: PUBREC once the callback returned. A resend
// that comes while the callback runs does not run it a second time.
TEST(Client, PubrecOnlyAfterTheCallbackReturnsAndAResendMeanwhileRunsNothing) {
  std::mutex mu;
  std::vector<std::pair<PacketType, uint16_t>> answers;
  Clock::time_point pubrecAt;
  std::atomic<bool> entered{false}, done{false};
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0 || !c.expect(PacketType::Connect)) return;
    c.send(encodeConnack(false, 0));
    c.send(encodePublish("a/b", "once", 2, 7));
    if (!eventually([&] { return entered.load(); }, 5s)) return;
    c.send(encodePublish("a/b", "once", 2, 7, true));
    auto note = [&](PacketType t) {
      for (const auto& p : readUntil(c, [&](const Packet& p) { return p.type == t; })) {
        std::lock_guard lk(mu);
        if (p.type == PacketType::Pubrec && answers.empty()) pubrecAt = Clock::now();
        answers.emplace_back(p.type, p.packetID);
      }
    };
    note(PacketType::Pubrec);
    c.send(client::encodePubrel(7));
    note(PacketType::Pubcomp);
    done = true;
    c.drainUntilClosed(5s);
  });
  std::atomic<bool> release{false};
  Received rx;
  client::ProtocolClient cl(optionsFor(broker));
  cl.addRoute("a/b", [&](const client::Message& m) {
    entered = true;
    eventually([&] { return release.load(); }, 5s);
    rx.add(m.topic, m.payload);
  });
  ASSERT_TRUE(cl.connect().waitFor(5s));
  ASSERT_TRUE(eventually([&] { return entered.load(); }, 5s));
  testlib::sleepMs(400);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(answers.empty()) << "answered while the callback ran";
  }
  const auto released = Clock::now();
  release = true;
  ASSERT_TRUE(eventually([&] { return done.load(); }, 10s));
  testlib::sleepMs(300);  // time for a second run, were one queued
  EXPECT_EQ(rx.get(), std::vector<std::string>{"once"});
  std::lock_guard lk(mu);
  EXPECT_GE(pubrecAt, released);
  EXPECT_EQ(answers, (std::vector<std::pair<PacketType, uint16_t>>{{PacketType::Pubrec, 7},
                                                                   {PacketType::Pubcomp, 7}}));
}

TEST(Client, LossIsHandledAfterTheRunningCallbackAndQoS0MessagesSurviveIt) {
  std::mutex mu;
  std::vector<uint16_t> pubacks;
  FakeBroker broker([&](FakeConn& c, int index) {
    if (!c.expect(PacketType::Connect)) return;
    c.send(encodeConnack(true, 0));
    if (index == 0) {
      c.send(encodePublish("a/b", "a", 1, 1) + encodePublish("a/b", "b", 1, 2) +
             encodePublish("a/b", "z", 0, 0));
      testlib::sleepMs(100);
      return;  // lost with "a" and "b" unacknowledged; "z" (QoS 0) is never sent again
    }
    c.send(encodePublish("a/b", "a", 1, 1, true) + encodePublish("a/b", "b", 1, 2, true));
    readUntil(c, [&](const Packet& p) {
      if (p.type != PacketType::Puback) return false;
      std::lock_guard lk(mu);
      pubacks.push_back(p.packetID);
      return pubacks.size() == 2;
    });
    c.drainUntilClosed(5s);
  });
  std::atomic<bool> entered{false}, release{false}, lost{false};
  Received rx;
  auto o = optionsFor(broker);
  o.onConnectionLost = [&](client::ProtocolClient&, const support::Error&) { lost = true; };
  client::ProtocolClient cl(o);
  auto handler = [&](const client::Message& m) {
    if (m.payload == "a" && !entered.exchange(true)) eventually([&] { return release.load(); }, 5s);
    rx.add(m.topic, m.payload);
  };
  cl.addRoute("a/b", handler);
  ASSERT_TRUE(cl.connect().waitFor(5s));
  ASSERT_TRUE(eventually([&] { return entered.load(); }, 5s));
  testlib::sleepMs(400);
  EXPECT_FALSE(lost.load()) << "loss handled while a callback ran";
  EXPECT_EQ(broker.connections(), 1) << "reconnected while a callback ran";
  release = true;
  ASSERT_TRUE(eventually([&] { return lost.load() && broker.connections() == 2; }, 5s));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(mu);
        return pubacks.size() == 2;
      },
      5s));
  // "b" was never handed over on the lost connection: it runs once, after "a"
  // again. "z" runs where it stood.
  EXPECT_EQ(rx.get(), (std::vector<std::string>{"a", "z", "a", "b"}));
}

TEST(Client, OversizedAndQoS2MessagesKeepTheConnection) {
  std::mutex mu;
  std::vector<Packet> answers;  // what the client sent back, in order
  std::atomic<bool> done{false};
  FakeBroker broker([&](FakeConn& c, int index) {
    if (index > 0 || !c.expect(PacketType::Connect)) return;
    c.send(encodeConnack(false, 0));
    auto note = [&](PacketType t, uint16_t id) {
      auto got = readUntil(c, [&](const Packet& p) { return p.type == t && p.packetID == id; });
      std::lock_guard lk(mu);
      answers.insert(answers.end(), got.begin(), got.end());
    };
    c.send(encodePublish("a/b", std::string(5000, 's'), 1, 3) + encodePublish("a/b", "two", 2, 4));
    note(PacketType::Puback, 3);
    note(PacketType::Pubrec, 4);
    c.send(encodePublish("a/b", "two", 2, 4, true));  // resent before its PUBREL
    note(PacketType::Pubrec, 4);
    c.send(client::encodePubrel(4));
    note(PacketType::Pubcomp, 4);
    c.send(encodePublish("a/b", std::string(5000, 's'), 2, 5) +
           encodePublish("a/b", "after", 1, 6));
    note(PacketType::Pubrec, 5);
    note(PacketType::Puback, 6);
    done = true;
    c.drainUntilClosed(5s);
  });
  Received rx;
  std::vector<std::pair<std::string, size_t>> oversized;
  auto o = optionsFor(broker);
  o.maxPacketSize = 1024;
  o.onOversized = [&](const client::Message& m, size_t length) {
    std::lock_guard lk(mu);
    oversized.emplace_back(m.topic + " " + m.payload, length);
  };
  client::ProtocolClient cl(o);
  cl.addRoute("a/b", [&](const client::Message& m) { rx.add(m.topic, m.payload); });
  ASSERT_TRUE(cl.connect().waitFor(5s));
  ASSERT_TRUE(eventually([&] { return done.load(); }, 10s));
  EXPECT_EQ(broker.connections(), 1);
  EXPECT_EQ(rx.get(), (std::vector<std::string>{"two", "after"}));
  std::lock_guard lk(mu);
  using Seen = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(oversized, (Seen{{"a/b ", 5007}, {"a/b ", 5007}}));
  std::vector<std::pair<PacketType, uint16_t>> got;
  for (const auto& p : answers) got.emplace_back(p.type, p.packetID);
  EXPECT_EQ(got, (std::vector<std::pair<PacketType, uint16_t>>{{PacketType::Puback, 3},
                                                               {PacketType::Pubrec, 4},
                                                               {PacketType::Pubrec, 4},
                                                               {PacketType::Pubcomp, 4},
                                                               {PacketType::Pubrec, 5},
                                                               {PacketType::Puback, 6}}));
}

TEST(Client, StringsTooLongForMQTTFailAtOnce) {
  FakeBroker broker([](FakeConn& c, int) { acceptAndGrant(c); });
  const std::string huge(65536, 'x');
  struct Case {
    const char* want;
    std::function<void(client::Options&)> set;
  } cases[] = {
      {"client identifier of 65536 bytes", [&](client::Options& o) { o.clientID = huge; }},
      {"user name of 65536 bytes", [&](client::Options& o) { o.username = huge; }},
      {"password of 65536 bytes", [&](client::Options& o) { o.password = huge; }},
  };
  for (const auto& c : cases) {
    auto o = optionsFor(broker);
    c.set(o);
    client::ProtocolClient cl(o);
    auto tok = cl.connect();
    ASSERT_TRUE(tok.waitFor(1s)) << c.want;
    ASSERT_FALSE(tok.status().has_value()) << c.want;
    EXPECT_NE(tok.status().error().text().find(c.want), std::string::npos)
        << tok.status().error().text();
  }
  EXPECT_EQ(broker.connections(), 0);

  // Exactly 65535 bytes still fit.
  auto o = optionsFor(broker);
  o.password = std::string(65535, 'x');
  client::ProtocolClient cl(o);
  ASSERT_TRUE(cl.connect().waitFor(5s));
  auto sub = cl.subscribe(huge, 1, [](const client::Message&) {});
  ASSERT_TRUE(sub.waitFor(1s));
  ASSERT_FALSE(sub.status().has_value());
  EXPECT_NE(sub.status().error().text().find("topic filter of 65536 bytes"), std::string::npos);
}

TEST(Client, DisconnectDuringConnectEndsTheTokenAndTheConnection) {
  // disconnect() from another thread lands before connect(), between its start
  // and its network thread, or later, as the delay grows: every way,
  // connect()'s token ends, and a connection that was opened is closed by the
  // client.
  std::atomic<int> closedByClient{0};
  FakeBroker broker([&](FakeConn& c, int) {
    if (c.expect(PacketType::Connect)) {
      c.send(encodeConnack(false, 0));
      c.drainUntilClosed(3s);
    }
    if (c.eof()) ++closedByClient;
  });
  const int rounds = 100;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    client::ProtocolClient cl(optionsFor(broker));
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go) std::this_thread::yield();
      auto until = Clock::now() + std::chrono::microseconds(2 * i * i);  // up to 20 ms
      while (Clock::now() < until) {
      }
      cl.disconnect(0ms);
    });
    go = true;
    auto tok = cl.connect();
    other.join();
    ASSERT_TRUE(tok.waitFor(5s)) << "round " << i;
    if (!tok.status()) {
      EXPECT_EQ(tok.status().error().text(), "client disconnected") << "round " << i;
      ++failed;
    }
    EXPECT_TRUE(eventually([&] { return !cl.connected(); }, 5s)) << "round " << i;
  }
  EXPECT_TRUE(eventually([&] { return closedByClient.load() == broker.connections(); }, 5s))
      << closedByClient.load() << " of " << broker.connections() << " closed by the client";
  std::printf("%d of %d connects ended by the disconnect; %d reached the broker\n", failed, rounds,
              broker.connections());
}

TEST(Client, SilentBrokerIsDetectedByThePingTimeout) {
  std::atomic<bool> pinged{false};
  std::atomic<int> answered{0};
  FakeBroker broker([&](FakeConn& c, int index) {
    if (!c.expect(PacketType::Connect)) return;
    c.send(encodeConnack(false, 0));
    if (index == 0) {
      for (const auto& p : c.drainUntilClosed(5s)) pinged = pinged || p.type == PacketType::Pingreq;
      return;
    }
    auto end = Clock::now() + 3s;
    while (Clock::now() < end && !c.eof() && !broker.stopping()) {
      auto p = c.read(100ms);
      if (p && p->type == PacketType::Pingreq) {
        c.send(client::encodePingresp());
        ++answered;
      }
    }
  });
  std::mutex mu;
  std::vector<std::string> errors;
  auto o = optionsFor(broker);
  o.timings.keepAlive = 1s;
  o.timings.pingTimeout = 400ms;
  o.onConnectionLost = [&](client::ProtocolClient&, const support::Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.text());
  };
  client::ProtocolClient cl(o);
  ASSERT_TRUE(cl.connect().waitFor(5s));
  ASSERT_TRUE(eventually([&] { return broker.connections() == 2; }, 5s));
  EXPECT_TRUE(pinged.load());
  // A broker that answers keeps the connection.
  ASSERT_TRUE(eventually([&] { return answered.load() >= 2; }, 5s));
  EXPECT_EQ(broker.connections(), 2);
  std::lock_guard lk(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("pingresp"), std::string::npos) << errors[0];
}

TEST(Client, ReconnectionWaitsGrowForRepeatedLossesAndFailures) {
  // Six quick losses, then (second broker) one loss followed by refusals.
  for (bool refusals : {false, true}) {
    FakeBroker broker([&](FakeConn& c, int index) {
      if (!c.expect(PacketType::Connect)) return;
      if (refusals && index > 0) return c.send(encodeConnack(false, 5));
      if (index < 6) return c.send(encodeConnack(false, 0));  // then dropped
      c.send(encodeConnack(false, 0));
      c.drainUntilClosed(3s);
    });
    auto o = optionsFor(broker);
    o.timings.reconnectInitial = 200ms;
    o.timings.reconnectMax = 800ms;
    o.timings.lossWindow = 1000ms;
    client::ProtocolClient cl(o);
    ASSERT_TRUE(cl.connect().waitFor(5s));
    ASSERT_TRUE(eventually([&] { return broker.connections() >= 6; }, 10s));
    auto t = broker.acceptTimes();
    // An isolated loss reconnects at once; then 200, 400, 800 and the cap,
    // each drawn from its upper half.
    EXPECT_LT(msBetween(t[0], t[1]), 150) << refusals;
    EXPECT_GE(msBetween(t[1], t[2]), 95) << refusals;
    EXPECT_GE(msBetween(t[2], t[3]), 195) << refusals;
    EXPECT_GE(msBetween(t[3], t[4]), 395) << refusals;
    EXPECT_GE(msBetween(t[4], t[5]), 395) << refusals;
    EXPECT_LT(msBetween(t[4], t[5]), 1500) << refusals;
  }
}

TEST(Client, HostileBrokerIsALostConnection) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", "\xff\xff\xff\xff\xff"s},
      {"oversized SUBACK", "\x90\xff\xff\xff\x7f"s},
      {"oversized PUBLISH with id 0", "\x32\xff\xff\xff\x7f\x00\x01t\x00\x00"s},
      {"truncated",
       "\x32\x10\x00\x03"
       "a/b"s},
      {"second CONNACK", encodeConnack(false, 0)},
      {"PUBREC for nothing sent", "\x50\x02\x00\x01"s},
  };
  for (const auto& tc : cases) {
    FakeBroker broker([&](FakeConn& c, int index) {
      if (!c.expect(PacketType::Connect)) return;
      c.send(encodeConnack(false, 0));
      if (index == 0) {
        c.send(tc.bytes);
        if (std::string(tc.name) == "truncated") return;
        // Longer than the test waits: the client must close it.
        c.drainUntilClosed(8s);
        return;
      }
      c.drainUntilClosed(3s);
    });
    std::mutex mu;
    std::string why;
    Received rx;
    auto o = optionsFor(broker);
    o.onConnectionLost = [&](client::ProtocolClient&, const support::Error& e) {
      std::lock_guard lk(mu);
      why = e.text();
    };
    client::ProtocolClient cl(o);
    cl.addRoute("#", [&](const client::Message& m) { rx.add(m.topic, m.payload); });
    ASSERT_TRUE(cl.connect().waitFor(5s)) << tc.name;
    EXPECT_TRUE(eventually([&] { return broker.connections() == 2; }, 5s)) << tc.name;
    // The loss callback runs on the events thread, maybe after the reconnection.
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lk(mu);
          return !why.empty();
        },
        5s))
        << tc.name;
    EXPECT_TRUE(rx.get().empty()) << tc.name;
  }
}

}  // namespace
}  // namespace vdpc::mqtt
