// The agent behind a real squid: its broker's name resolves for squid alone,
// so commands arrive only through the proxy's CONNECT tunnel (squid's access
// log shows it), over each kind of transport; Basic authentication with the
// credentials of the proxy's URL, on the broker's tunnel, the REST calls and
// enrollment; wrong credentials give a clear error and leave no secret in the
// log; NO_PROXY goes direct.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_env.h"
#include "certs.h"
#include "squid.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;

// Known to squid's hosts file alone; the broker's certificate names it.
const std::string kBrokerHost = "elsewhere.invalid";
const std::string kProxyUser = "agent";
const std::string kProxyPassword = "pr0xy-s3cret@:/%";

// One broker with every listener the schemes need, shared by the suites.
struct Shared {
  std::string dir;
  CertSet certs;
  std::unique_ptr<Broker> broker;

  Shared() : dir(makeTempDir("vdpc-proxy")), certs(makeCerts(dir)) {
    BrokerOptions o;
    o.certFile = certs.elsewhereChain;
    o.keyFile = certs.elsewhereKey;
    o.websocket = true;
    broker = std::make_unique<Broker>(o);
  }
  ~Shared() {
    broker.reset();
    std::filesystem::remove_all(dir);
  }
  std::vector<int> ports() const {
    return {broker->port(), broker->tlsPort(), broker->wsPort(), broker->wssPort()};
  }
};

Shared* shared = nullptr;

class ProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { shared = new Shared(); }
  void TearDown() override {
    delete shared;
    shared = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

struct Scheme {
  std::string name;
  int port;              // the broker's
  std::string url;       // the broker's
  std::string variable;  // the proxy variable this scheme reads
  std::string pins;      // config lines
};

std::vector<Scheme> schemes() {
  const Broker& b = *shared->broker;
  const std::string pin = spkiPinOf(shared->certs.elsewhereChain);
  auto at = [](const std::string& scheme, int port, const std::string& path = "") {
    return scheme + "://" + kBrokerHost + ":" + std::to_string(port) + path;
  };
  return {
      {"wss", b.wssPort(), at("wss", b.wssPort(), "/mqtt"), "HTTPS_PROXY", ""},
      {"ws", b.wsPort(), at("ws", b.wsPort(), "/mqtt"), "HTTP_PROXY", ""},
      {"mqtts", b.tlsPort(), at("mqtts", b.tlsPort()), "ALL_PROXY",
       "spki_pins: [\"" + pin + "\"]\n"},
      {"tcp", b.port(), at("tcp", b.port()), "ALL_PROXY", ""},
  };
}

class ProxyTestBase : public AgentTest {
 protected:
  explicit ProxyTestBase(SquidOptions so)
      : AgentTest(AgentEnvOptions{.broker = shared->broker.get()}) {
    so.connectPorts = shared->ports();
    so.hosts = {{kBrokerHost, "127.0.0.1"}};
    squid = std::make_unique<Squid>(std::move(so));
  }

  std::map<std::string, std::string> baseEnv() const {
    // The test root, for wss's usual checks; REST calls to the reference
    // server go direct unless a test says otherwise.
    return {{"SSL_CERT_FILE", shared->certs.caCert}, {"NO_PROXY", "127.0.0.1"}};
  }

  // Runs one command through the agent and checks both acknowledgements.
  void commandRoundTrip(const std::string& id) {
    env.publish(R"({"id":")" + id + R"(","type":"locate"})");
    ASSERT_TRUE(env.waitForAcks(id, 2)) << env.agentLog();
    EXPECT_EQ(env.acks(id)[0].status, "acked");
    EXPECT_EQ(env.acks(id)[1].status, "done");
  }

  void startWith(const Scheme& s, std::map<std::string, std::string> vars) {
    env.writeDevice(s.url);
    env.writeConfig("log_level: debug\n" + s.pins);
    auto e = baseEnv();
    for (auto& [k, v] : vars) e[k] = v;
    env.startAgent(e);
  }

  void stopAgent() {
    env.agent().stop();
    env.startNewLog();
  }

  std::string proxyShown() const { return "127.0.0.1:" + std::to_string(squid->port()); }

  std::unique_ptr<Squid> squid;
};

class Proxy : public ProxyTestBase {
 protected:
  Proxy() : ProxyTestBase({}) {}
};

TEST_F(Proxy, CommandsArriveThroughTheTunnelOverEveryTransport) {
  int n = 0;
  for (const Scheme& s : schemes()) {
    SCOPED_TRACE(s.name);
    startWith(s, {{s.variable, squid->url()}});
    ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
    commandRoundTrip("c-" + s.name);
    EXPECT_GE(
        env.logCount("\"proxy\":\"" + proxyShown() + "\",\"proxy_source\":\"" + s.variable + "\""),
        1)
        << env.agentLog();
    stopAgent();
    // squid logs a tunnel once it has ended.
    EXPECT_TRUE(eventually(
        [&] {
          return squid->accessLog().find("TCP_TUNNEL/200 ") != std::string::npos &&
                 squid->accessLog().find("CONNECT " + kBrokerHost + ":" + std::to_string(s.port) +
                                         " ") != std::string::npos;
        },
        5s))
        << squid->accessLog();
    ++n;
  }
  EXPECT_EQ(n, 4);
}

TEST_F(Proxy, NoProxyGoesDirectAndARefusedTunnelShowsTheStatusLine) {
  const Broker& b = *shared->broker;
  // The broker by its address, listed in NO_PROXY: no tunnel.
  Scheme direct{"direct", b.port(), "tcp://127.0.0.1:" + std::to_string(b.port()), "ALL_PROXY", ""};
  startWith(direct, {{"ALL_PROXY", squid->url()}});
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
  commandRoundTrip("c-direct");
  EXPECT_GE(
      env.logCount(
          R"("msg":"mqtt connect attempt","protocol":"3.1.1","connack":0,"proxy":"direct","proxy_source":"NO_PROXY")"),
      1)
      << env.agentLog();
  EXPECT_GE(env.logCount(R"("msg":"api request route","server":"127.0.0.1:)" +
                         std::to_string(env.apiPort()) +
                         R"(","proxy":"direct","proxy_source":"NO_PROXY")"),
            1)
      << env.agentLog();
  stopAgent();

  // A port squid does not allow: its 403 ends each attempt, retried on schedule.
  Scheme refused{"refused", env.apiPort(),
                 "tcp://" + kBrokerHost + ":" + std::to_string(env.apiPort()), "ALL_PROXY", ""};
  startWith(refused, {{"ALL_PROXY", squid->url()}});
  ASSERT_TRUE(env.waitForLog("refused the tunnel: HTTP/1.1 403 Forbidden", 2)) << env.agentLog();
  EXPECT_GE(env.logCount("\"err\":\"proxy " + proxyShown() +
                         " refused the tunnel: HTTP/1.1 403 Forbidden\""),
            2);
  stopAgent();
  // squid logs a tunnel when it ends: by now the first agent's would be there.
  const std::string log = squid->accessLog();
  EXPECT_NE(log.find("CONNECT " + kBrokerHost), std::string::npos) << log;
  EXPECT_EQ(log.find("CONNECT 127.0.0.1:"), std::string::npos) << log;
}

class AuthProxy : public ProxyTestBase {
 protected:
  AuthProxy() : ProxyTestBase(withUser()) {}
  static SquidOptions withUser() {
    SquidOptions o;
    o.user = kProxyUser;
    o.password = kProxyPassword;
    return o;
  }
  void TearDown() override {
    AgentTest::TearDown();
    EXPECT_EQ(env.agentLog().find(kProxyPassword), std::string::npos) << "proxy password logged";
  }
};

TEST_F(AuthProxy, BasicCredentialsFromTheURLServeTheTunnelTheRESTCallsAndEnrollment) {
  const Scheme wss = schemes()[0];
  // REST calls go through the proxy too: HTTP_PROXY for the reference server.
  const std::string url = squid->url(kProxyUser, kProxyPassword);
  startWith(wss, {{"HTTPS_PROXY", url}, {"HTTP_PROXY", url}, {"NO_PROXY", ""}});
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
  commandRoundTrip("c-auth");
  // Each REST request names its route at debug too.
  EXPECT_GE(env.logCount(R"("msg":"api request route","server":"127.0.0.1:)" +
                         std::to_string(env.apiPort()) + R"(","proxy":")" + proxyShown() +
                         R"(","proxy_source":"HTTP_PROXY")"),
            3)
      << env.agentLog();
  stopAgent();
  const std::string connect = "CONNECT " + kBrokerHost + ":" +
                              std::to_string(shared->broker->wssPort()) + " " + kProxyUser + " ";
  EXPECT_TRUE(eventually([&] { return squid->accessLog().find(connect) != std::string::npos; }, 5s))
      << squid->accessLog();
  EXPECT_NE(squid->accessLog().find("/api/v1/commands/c-auth/ack " + kProxyUser), std::string::npos)
      << squid->accessLog();

  // Enrollment's request takes the same proxy and names its route the same way.
  auto vars = baseEnv();
  vars["HTTP_PROXY"] = url;
  vars["NO_PROXY"] = "";
  std::string err;
  ASSERT_EQ(env.runOnce({"enroll", "--config", env.configArg(), "--code", "CODE-1", "--token",
                         AgentEnv::kEnrollToken},
                        &err, nullptr, vars),
            0)
      << err;
  EXPECT_NE(
      err.find(R"("msg":"api request route","server":"127.0.0.1:)" + std::to_string(env.apiPort()) +
               R"(","proxy":")" + proxyShown() + R"(","proxy_source":"HTTP_PROXY")"),
      std::string::npos)
      << err;
  EXPECT_TRUE(eventually(
      [&] {
        return squid->accessLog().find("/api/v1/enrollments/redeem " + kProxyUser) !=
               std::string::npos;
      },
      5s))
      << squid->accessLog();
}

TEST_F(AuthProxy, WrongCredentialsGiveAClearErrorAndNoSecret) {
  const Scheme wss = schemes()[0];
  const std::string wrong = "wrong-proxy-password-31f7";
  const std::string url = squid->url(kProxyUser, wrong);
  startWith(wss, {{"HTTPS_PROXY", url}, {"HTTP_PROXY", url}, {"NO_PROXY", ""}});
  // Each broker attempt fails the same way, on the usual schedule.
  ASSERT_TRUE(env.waitForLog(
      R"("err":"proxy authentication required by 127.0.0.1: HTTP/1.1 407 Proxy Authentication Required")",
      2))
      << env.agentLog();
  EXPECT_EQ(env.logCount("\"msg\":\"mqtt subscribed\""), 0);
  EXPECT_EQ(env.agentLog().find(wrong), std::string::npos) << "proxy password logged";
  stopAgent();

  // A REST call through the same proxy: the one-shot inventory's post.
  auto vars = baseEnv();
  vars["HTTP_PROXY"] = url;
  vars["NO_PROXY"] = "";
  std::string err;
  EXPECT_EQ(env.runOnce({"inventory", "--config", env.configArg()}, &err, nullptr, vars), 1);
  EXPECT_NE(err.find(": proxy authentication required by 127.0.0.1\""), std::string::npos) << err;
  EXPECT_EQ(err.find(wrong), std::string::npos) << "proxy password logged";
}

}  // namespace
}  // namespace vdpc::testlib
