// The API client against a recording loopback server: exact requests, status
// rules, failures, cancellation, connection reuse, redirects and proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/client.h"
#include "certs.h"
#include "child.h"
#include "fake_server.h"
#include "http/transport.h"
#include "platform/files.h"
#include "support/context.h"

namespace vdpc::api {
namespace {

using testing::FakeServer;
using testing::RawRequest;
using testing::Reply;
using namespace std::chrono_literals;

const support::Context& bg() { return support::background(); }

Reply status(int code, std::string body = "") {
  Reply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

// Restores proxy variables so one case cannot leak into the next.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : kNames) unsetenv(n);
  }
  ~ProxyEnv() {
    for (const char* n : kNames) unsetenv(n);
  }
  void set(const char* name, const std::string& v) { setenv(name, v.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
};

TEST(APIClient, SendsExactRequests) {
  ProxyEnv env;
  FakeServer srv([](const RawRequest&) { return status(204); });
  auto c = New(srv.url() + "/prefix//", "tok-123", support::discardLogger());
  inventory::Snapshot snap{"amd64", "10.0.19045",       "pc-1",   "windows",
                           "10",    "Windows 10 <Pro>", "winget", 7};
  ASSERT_TRUE(c->Beat(bg()).has_value());
  ASSERT_TRUE(c->Inventory(bg(), snap).has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "cmd-1", "acked", std::nullopt, "").has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "a/b?c#d", "done", ResultMap{{"ok", true}}, "").has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "", "acked", std::nullopt, "").has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "j:1@h.x;v=2&w=(3)", "acked", std::nullopt, "").has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "..", "acked", std::nullopt, "").has_value());

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 7u);
  const std::pair<const char*, std::string> want[] = {
      {"/prefix/api/v1/devices/me/heartbeat", "{}"},
      {"/prefix/api/v1/devices/me/inventory/linux", inventory::encodeSnapshot(snap)},
      {"/prefix/api/v1/commands/cmd-1/ack", R"({"error":"","result":null,"status":"acked"})"},
      {"/prefix/api/v1/commands/a%2Fb%3Fc%23d/ack",
       R"({"error":"","result":{"ok":true},"status":"done"})"},
      {"/prefix/api/v1/commands//ack", R"({"error":"","result":null,"status":"acked"})"},
      {"/prefix/api/v1/commands/j:1@h.x;v=2&w=(3)/ack",
       R"({"error":"","result":null,"status":"acked"})"},
      {"/prefix/api/v1/commands/%2E%2E/ack", R"({"error":"","result":null,"status":"acked"})"},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    const RawRequest& r = reqs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, want[i].first);
    EXPECT_EQ(r.body, want[i].second);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(want[i].second.size()));
    EXPECT_TRUE(r.header("User-Agent").value_or("").starts_with("libcurl/"));
    EXPECT_FALSE(r.header("Expect").has_value());
  }
  EXPECT_NE(reqs[1].body.find("Windows 10 \\u003cPro\\u003e"), std::string::npos);
}

TEST(APIClient, EmptyTokenStillSendsTheBearerHeader) {
  FakeServer srv([](const RawRequest&) { return status(200, "ignored"); });
  ASSERT_TRUE(New(srv.url(), "", support::discardLogger())->Beat(bg()).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << reqs[0].raw;
}

TEST(APIClient, RefusesToSendATokenWithControlCharacters) {
  FakeServer srv([](const RawRequest&) { return status(204); });
  for (const std::string& jwt : {std::string("SECRET\r\nX-Injected: 1"), std::string("SECRET\n"),
                                 std::string("SECRET\0", 7), std::string("SECRET\x7f")}) {
    auto c = New(srv.url(), jwt, support::discardLogger());
    auto st = c->Beat(bg());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "Post \"" + srv.url() +
                                     "/api/v1/devices/me/heartbeat\": bearer token holds a "
                                     "control character; not sent");
    EXPECT_FALSE(c->AckCommand(bg(), "c1", "acked", std::nullopt, "").has_value());
  }
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(srv.connections(), 0);
}

TEST(APIClient, StatusRules) {
  int next = 0;
  std::string body;
  FakeServer srv([&](const RawRequest&) { return status(next, body); });
  auto c = New(srv.url(), "tok", support::discardLogger());
  for (int code : {200, 201, 202, 204, 299}) {
    next = code;
    body = "whatever";
    EXPECT_TRUE(c->Beat(bg()).has_value()) << code;
  }
  next = 500;
  body = "";
  auto st = c->Beat(bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "/api/v1/devices/me/heartbeat 500: ");

  next = 300;
  body = "multiple";
  st = c->AckCommand(bg(), "x", "acked", std::nullopt, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "/api/v1/commands/x/ack 300: multiple");

  next = 503;
  body = std::string(512, 'a') + std::string(9488, 'b');
  st = c->Beat(bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "/api/v1/devices/me/heartbeat 503: " + std::string(512, 'a'));

  next = 404;
  body = std::string(200000, 'c');  // larger than what is drained
  st = c->Beat(bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "/api/v1/devices/me/heartbeat 404: " + std::string(512, 'c'));
}

TEST(APIClient, TransportAndURLFailures) {
  ProxyEnv env;
  int closed = testlib::freePort();
  auto st = New("http://127.0.0.1:" + std::to_string(closed) + "/", "SECRET-JWT",
                support::discardLogger())
                ->Beat(bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("Post \"http://127.0.0.1:" + std::to_string(closed) +
                                            "/api/v1/devices/me/heartbeat\": "))
      << st.error().text();

  for (const char* base : {"127.0.0.1:1", "ftp://127.0.0.1:1", "http://", "http://a b"}) {
    auto bad = New(base, "SECRET-JWT", support::discardLogger())->Beat(bg());
    ASSERT_FALSE(bad.has_value()) << base;
    EXPECT_EQ(bad.error().text().find("SECRET-JWT"), std::string::npos);
  }
}

TEST(APIClient, CancellationAndDeadlinesAbandonTheTransferPromptly) {
  FakeServer srv([](const RawRequest&) {
    Reply r = status(204);
    r.delayMs = 20000;
    return r;
  });
  auto c = New(srv.url(), "tok", support::discardLogger());

  auto ctx = support::withCancel(bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = c->Beat(*ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(support::kCanceled)) << st.error().text();
  EXPECT_LT(took, 1s);

  auto dl = support::withTimeout(bg(), 300ms);
  t0 = std::chrono::steady_clock::now();
  st = c->AckCommand(*dl, "c1", "acked", std::nullopt, "");
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(support::kDeadlineExceeded)) << st.error().text();
  EXPECT_LT(took, 1500ms);

  // A deadline already passed sends nothing.
  auto gone = support::withTimeout(bg(), 0ms);
  size_t before = srv.requests().size();
  st = c->Beat(*gone);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(support::kDeadlineExceeded));
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(Transport, WholeRequestTimeout) {
  FakeServer srv([](const RawRequest&) {
    Reply r = status(204);
    r.delayMs = 20000;
    return r;
  });
  http::Transport http(300ms);
  http::Request req;
  req.url = srv.url() + "/x";
  auto t0 = std::chrono::steady_clock::now();
  auto resp = http.post(bg(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(resp.error().text().starts_with("Post \"" + srv.url() + "/x\": "));
}

TEST(APIClient, ReusesTheConnectionAndServesConcurrentCallers) {
  FakeServer srv([](const RawRequest&) { return status(200, R"({"ok":true})"); });
  auto c = New(srv.url(), "tok", support::discardLogger());
  ASSERT_TRUE(c->AckCommand(bg(), "c1", "acked", std::nullopt, "").has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "c1", "done", ResultMap{{"ok", true}}, "").has_value());
  EXPECT_EQ(srv.connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += c->Beat(bg()).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 30);
  EXPECT_EQ(srv.requests().size(), 32u);
}

TEST(APIClient, RedirectsKeepTheTokenWithItsOrigin) {
  ProxyEnv env;
  FakeServer other([](const RawRequest&) { return status(204); }, "127.0.0.2");
  std::string otherURL = other.url();
  FakeServer srv([&](const RawRequest& r) {
    Reply rep = status(204);
    if (r.target == "/api/v1/devices/me/heartbeat") {
      rep = status(307);
      rep.headers = {{"Location", "/moved/heartbeat"}};
    } else if (r.target == "/api/v1/devices/me/inventory/linux") {
      rep = status(308);
      rep.headers = {{"Location", otherURL + "/elsewhere"}};
    } else if (r.target == "/api/v1/commands/c1/ack") {
      rep = status(303);
      rep.headers = {{"Location", otherURL + "/seeother"}};
    }
    return rep;
  });
  auto c = New(srv.url(), "SECRET-JWT", support::discardLogger());
  ASSERT_TRUE(c->Beat(bg()).has_value());
  ASSERT_TRUE(c->Inventory(bg(), inventory::Snapshot{}).has_value());
  ASSERT_TRUE(c->AckCommand(bg(), "c1", "acked", std::nullopt, "").has_value());

  auto mine = srv.requests();
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[1].target, "/moved/heartbeat");
  EXPECT_EQ(mine[1].method, "POST");
  EXPECT_EQ(mine[1].body, "{}");
  EXPECT_EQ(mine[1].header("Authorization"), "Bearer SECRET-JWT");

  auto theirs = other.requests();
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(theirs[0].target, "/elsewhere");
  EXPECT_EQ(theirs[0].method, "POST");
  EXPECT_EQ(theirs[0].body, inventory::encodeSnapshot(inventory::Snapshot{}));
  EXPECT_EQ(theirs[1].target, "/seeother");
  EXPECT_EQ(theirs[1].method, "GET");
  EXPECT_EQ(theirs[1].body, "");
  for (const auto& r : theirs) {
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.raw;
    EXPECT_EQ(r.raw.find("SECRET-JWT"), std::string::npos);
  }
}

TEST(APIClient, VerifiesServerCertificatesAgainstTheSystemStore) {
  ProxyEnv env;
  std::string dir = testlib::makeTempDir("tls");
  auto certs = testlib::makeCerts(dir);
  int port = testlib::freePort();
  testlib::ChildSpec procSpec;
  procSpec.argv = {"openssl",
                   "s_server",
                   "-quiet",
                   "-naccept",
                   "1",
                   "-accept",
                   "127.0.0.1:" + std::to_string(port),
                   "-cert",
                   certs.leafCert,
                   "-key",
                   certs.leafKey,
                   "-cert_chain",
                   certs.interCert,
                   "-www"};
  testlib::Child server(procSpec);
  auto c = New("https://127.0.0.1:" + std::to_string(port), "SECRET-JWT", support::discardLogger());
  // Until the server listens the error is a refused connection; it must never succeed.
  std::string last;
  bool rejected = testlib::eventually(
      [&] {
        auto st = c->Beat(bg());
        EXPECT_FALSE(st.has_value());
        last = st ? "success" : st.error().text();
        return last.find("certificate") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(rejected) << last;
  // The refusal names what the server presented last: the intermediate, issued by the root.
  EXPECT_NE(last.find("server certificate for 127.0.0.1 refused: "), std::string::npos) << last;
  EXPECT_NE(last.find("presented was issued by \"CN=test-root\""), std::string::npos) << last;
  server.stop();
  platform::removeTree(dir);
}

TEST(APIClient, EndlessRedirectsStop) {
  FakeServer srv([](const RawRequest&) {
    Reply r = status(302);
    r.headers = {{"Location", "/again"}};
    return r;
  });
  auto st = New(srv.url(), "tok", support::discardLogger())->Beat(bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("redirects"), std::string::npos) << st.error().text();
  EXPECT_EQ(srv.requests().size(), 10u);
}

TEST(APIClient, ProxyFromTheEnvironment) {
  FakeServer proxy([](const RawRequest& r) {
    if (r.method == "CONNECT") {
      Reply rep = status(502);
      rep.close = true;
      return rep;
    }
    return status(204);
  });
  FakeServer direct([](const RawRequest&) { return status(204); });
  const std::string target = direct.url() + "/api/v1/devices/me/heartbeat";

  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    ProxyEnv env;
    env.set(var, proxy.url());
    size_t before = proxy.requests().size();
    ASSERT_TRUE(New(direct.url(), "tok", support::discardLogger())->Beat(bg()).has_value()) << var;
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), before + 1) << var;
    EXPECT_EQ(seen.back().target, target) << var;
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
  }
  EXPECT_EQ(direct.requests().size(), 0u);

  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    ProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    env.set(var, "127.0.0.1");
    size_t before = proxy.requests().size();
    ASSERT_TRUE(New(direct.url(), "tok", support::discardLogger())->Beat(bg()).has_value());
    EXPECT_EQ(proxy.requests().size(), before) << var;
  }
  EXPECT_EQ(direct.requests().size(), 2u);

  // https goes through a CONNECT tunnel to the proxy; here the proxy refuses it.
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    ProxyEnv env;
    env.set(var, proxy.url());
    env.set("HTTP_PROXY", "http://127.0.0.1:1");
    auto st = New("https://127.0.0.1:9", "tok", support::discardLogger())->Beat(bg());
    ASSERT_FALSE(st.has_value());
    auto seen = proxy.requests();
    EXPECT_EQ(seen.back().method, "CONNECT") << var;
    EXPECT_EQ(seen.back().target, "127.0.0.1:9") << var;
    EXPECT_FALSE(seen.back().header("Authorization").has_value());
  }
}

}  // namespace
}  // namespace vdpc::api
