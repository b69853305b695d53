// Redemption against a recording loopback server, with the fake powershell.exe
// describing the PC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "child.h"
#include "enroll/enroll.h"
#include "fake_server.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdpc::enroll {
namespace {

using testing::FakeServer;
using testing::RawRequest;
using testing::Reply;
using namespace std::chrono_literals;

const char* kAnswer =
    R"({"device_id":"dev-9","tenant_id":"ten-3","device_token":"DEVICE-SECRET","mqtt_broker":"mqtts://b.example:8883"})";

FakeServer::Handler answering(int status, std::string body, int delayMs = 0) {
  return [=](const RawRequest&) {
    Reply r;
    r.status = status;
    r.body = body;
    r.delayMs = delayMs;
    return r;
  };
}

class Redeem : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PATH", (std::string(VDPC_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin").c_str(), 1);
    unsetenv("HTTP_PROXY");
    unsetenv("http_proxy");
    dir_ = testlib::makeTempDir("redeem");
    path_ = dir_ + "/device.json";
  }
  void TearDown() override { platform::removeTree(dir_); }

  bool stored() { return platform::readFile(path_).has_value(); }

  std::string dir_, path_;
  config::File cfg_;
};

TEST_F(Redeem, SendsTheExactRequestAndStoresTheIdentity) {
  FakeServer srv(answering(200, kAnswer));
  cfg_.APIURL = "http://127.0.0.1:1";  // the link's base URL wins
  auto before = std::chrono::system_clock::now();
  setenv("TZ", "America/Los_Angeles", 1);
  auto st = enroll::Run(support::background(), cfg_,
                        Payload{"C-1", "ENROLL-SECRET", srv.url() + "//"}, DescribePC(), path_);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RawRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/enrollments/redeem");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "vellicore-dpc-linux/amd64");
  EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_EQ(r.body, R"({"code":"C-1","enroll_token":"ENROLL-SECRET","device":{"imei":"",)"
                    R"("manufacturer":"windows","model":"Microsoft Windows 11 Pro",)"
                    R"("os_version":"10.0.22631.22631","platform":"windows","serial":")" +
                        platform::hostName().value_or("") + R"("}})");

  auto dev = config::LoadDevice(path_);
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  EXPECT_EQ(dev->DeviceID, "dev-9");
  EXPECT_EQ(dev->TenantID, "ten-3");
  EXPECT_EQ(dev->DeviceJWT, "DEVICE-SECRET");
  EXPECT_EQ(dev->MQTTBroker, "mqtts://b.example:8883");
  ASSERT_TRUE(std::regex_match(dev->EnrolledAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << dev->EnrolledAt;
  // The stored time is UTC whatever the zone: parse it back and compare.
  std::tm tm{};
  strptime(dev->EnrolledAt.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  auto stored = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LE(std::chrono::abs(stored - before), 60s);
}

TEST_F(Redeem, EmptyLinkURLFallsBackToTheConfiguration) {
  FakeServer srv(answering(200, "{}"));
  cfg_.APIURL = srv.url() + "/base/";
  ASSERT_TRUE(enroll::Run(support::background(), cfg_, Payload{"C", "T", ""}, DescribePC(), path_)
                  .has_value());
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].target, "/base/api/v1/enrollments/redeem");
  // {} stores an identity with every server field empty; loading it then refuses it.
  auto raw = platform::readFile(path_);
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("\"device_id\": \"\""), std::string::npos) << *raw;
  EXPECT_FALSE(config::LoadDevice(path_).has_value());
}

TEST_F(Redeem, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // prefix; empty: success
    const char* wantID;
  };
  const Case cases[] = {
      {201, kAnswer, std::string("redeem 201: ") + kAnswer, nullptr},
      {204, "", "redeem 204: ", nullptr},
      {403, std::string(1024, 'x') + std::string(4000, 'y'),
       "redeem 403: " + std::string(1024, 'x'), nullptr},
      {500, "oops", "redeem 500: oops", nullptr},
      {200, R"({"device_id":5})", "redeem decode: ", nullptr},
      {200, "<html>", "redeem decode: ", nullptr},
      {200, "", "redeem decode: ", nullptr},
      {200, R"({"DEVICE_ID":"d1","Tenant_Id":"t1","device_TOKEN":"k1","Mqtt_Broker":"m1"})", "",
       "d1"},
      {200, R"({"device_id":"d2","device_token":"k2"} trailing text)", "", "d2"},
      {200, R"({"device_id":"d3","device_token":"k3","extra":{"a":[1,2]},"other":1})", "", "d3"},
      // A token that would break the Authorization header line is refused.
      {200, R"({"device_id":"d4","device_token":"TOKEN\r\nX-Injected: 1"})",
       "redeem: device_token holds a control character", nullptr},
      {200, R"({"device_id":"d5","device_token":"TOKEN\u0000"})",
       "redeem: device_token holds a control character", nullptr},
  };
  for (const auto& c : cases) {
    platform::removeTree(path_);
    FakeServer srv(answering(c.status, c.body));
    cfg_.APIURL = srv.url();
    auto st = enroll::Run(support::background(), cfg_, Payload{"C", "ENROLL-SECRET", ""},
                          DescribePC(), path_);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().text();
      auto dev = config::LoadDevice(path_);
      ASSERT_TRUE(dev.has_value()) << c.body;
      EXPECT_EQ(dev->DeviceID, c.wantID);
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.status << " " << c.body;
    if (c.wantErr.ends_with(": ") && c.wantErr.starts_with("redeem decode")) {
      EXPECT_TRUE(st.error().text().starts_with(c.wantErr)) << st.error().text();
      EXPECT_NE(st.error().cause(), nullptr);
    } else {
      EXPECT_EQ(st.error().text(), c.wantErr);
    }
    EXPECT_FALSE(stored()) << c.status << " " << c.body;
  }
}

TEST_F(Redeem, TransportFailuresAndBadURLs) {
  int closed = testlib::freePort();
  auto st = enroll::Run(support::background(), cfg_,
                        Payload{"C", "ENROLL-SECRET", "http://127.0.0.1:" + std::to_string(closed)},
                        DescribePC(), path_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("redeem POST: Post \"http://127.0.0.1:"))
      << st.error().text();
  EXPECT_FALSE(stored());

  // A base URL that parses but cannot be used gets no answer either; one that
  // does not parse gives the parser's error alone.
  const std::pair<const char*, const char*> bases[] = {
      {"ftp://127.0.0.1:1",
       "redeem POST: Post \"ftp://127.0.0.1:1/api/v1/enrollments/redeem\": unsupported protocol "
       "scheme \"ftp\""},
      {"127.0.0.1",
       "redeem POST: Post \"127.0.0.1/api/v1/enrollments/redeem\": unsupported "
       "protocol scheme \"\""},
      {"http://", "redeem POST: Post \"http:/api/v1/enrollments/redeem\": no host in URL"},
      {"http:///x", "redeem POST: Post \"http:///x/api/v1/enrollments/redeem\": no host in URL"},
      {"not a url", "parse \"not a url/api/v1/enrollments/redeem\": invalid character in path"},
      {"http://127.0.0.1:1x",
       "parse \"http://127.0.0.1:1x/api/v1/enrollments/redeem\": invalid port after host"},
      {"127.0.0.1:1",
       "parse \"127.0.0.1:1/api/v1/enrollments/redeem\": first path segment in "
       "URL cannot contain colon"},
  };
  for (const auto& [base, want] : bases) {
    st = enroll::Run(support::background(), cfg_, Payload{"C", "ENROLL-SECRET", base}, DescribePC(),
                     path_);
    ASSERT_FALSE(st.has_value()) << base;
    EXPECT_EQ(st.error().text(), want);
    EXPECT_FALSE(stored());
  }

  FakeServer slow(answering(200, kAnswer, 20000));
  auto ctx = support::withTimeout(support::background(), 3s);
  auto t0 = std::chrono::steady_clock::now();
  st = enroll::Run(*ctx, cfg_, Payload{"C", "ENROLL-SECRET", slow.url()}, DescribePC(), path_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("redeem POST: ")) << st.error().text();
  EXPECT_TRUE(st.error().is(support::kDeadlineExceeded)) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(stored());
}

// A PC whose PowerShell is slower than the request's deadline still enrolls:
// the facts are collected first and the deadline covers the request alone.
TEST_F(Redeem, ASlowCollectionLeavesTheRequestItsDeadline) {
  std::string fixtures = testlib::makeTempDir("slow-pc");
  const std::string typical = std::string(VDPC_SOURCE_DIR) + "/tests/fakes/fixtures/typical-pc/";
  for (const char* key : {"os", "computer"}) {
    testlib::writeText(fixtures + "/" + key + ".out", testlib::readText(typical + key + ".out"));
  }
  testlib::writeText(fixtures + "/os.sleep", "1.5");
  setenv("VDPC_FAKE_FIXTURES", fixtures.c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  auto pc = DescribePC();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(pc.Model, "Microsoft Windows 11 Pro");

  FakeServer srv(answering(200, kAnswer));
  cfg_.APIURL = srv.url();
  auto ctx = support::withTimeout(support::background(), 1s);
  auto st = enroll::Run(*ctx, cfg_, Payload{"C", "ENROLL-SECRET", ""}, pc, path_);
  unsetenv("VDPC_FAKE_FIXTURES");
  platform::removeTree(fixtures);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(config::LoadDevice(path_).value_or(config::DeviceState{}).DeviceID, "dev-9");
}

TEST_F(Redeem, SaveFailureIsReported) {
  FakeServer srv(answering(200, kAnswer));
  cfg_.APIURL = srv.url();
  auto st = enroll::Run(support::background(), cfg_, Payload{"C", "ENROLL-SECRET", ""},
                        DescribePC(), dir_ + "/missing-dir/device.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("save device.json: ")) << st.error().text();
  EXPECT_EQ(st.error().text().find("DEVICE-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace vdpc::enroll
