#include <gtest/gtest.h>

#include "child.h"
#include "fake_server.h"
#include "host_tools.h"
#include "main/command_message.h"

namespace vdpc::daemon {
namespace {

using namespace std::chrono_literals;
using vdpc::testing::FakeServer;
using vdpc::testing::RawRequest;
using vdpc::testing::Reply;

// Recognisable, so the captured log can be searched for it.
constexpr const char* kDeviceToken = "ack-device-token-31f9c2";

struct AckTest : ::testing::Test {
  commands::testing::FakeTools tools;
  std::vector<std::string> lines;
  std::mutex mu;
  support::Logger log{support::Level::Info, [this](std::string_view l) {
                        std::lock_guard lk(mu);
                        lines.emplace_back(l);
                      }};
  commands::Handler handler;

  void SetUp() override {
    tools.install();
    ::unsetenv("VDPC_FAKE_RUNDLL32_EXE_EXIT");
    handler.Log = &log;
    handler.Policy.ScriptWhitelist = {"printf"};
  }
  void TearDown() override {
    std::lock_guard lk(mu);
    for (const auto& l : lines) EXPECT_EQ(l.find(kDeviceToken), std::string::npos) << l;
  }
  void deliver(api::Client& api, std::string_view message) {
    commandMessageHandler(log, api, handler)("tenant/t/device/d/cmd", message);
  }
  std::string at(const RawRequest& r) {
    size_t p = r.body.find("\"at\":");
    return p == std::string::npos ? "" : r.body.substr(p + 5, r.body.find(',', p) - p - 5);
  }
};

TEST_F(AckTest, BodiesOnTheWireForSuccessAndFailure) {
  FakeServer srv([](const RawRequest&) { return Reply{}; });
  auto api = api::New(srv.url(), kDeviceToken, log);

  deliver(*api, R"({"id":"ok-1","type":"script.run",
                    "params":{"command":"printf","args":["%s|","a b","<&>"]}})");
  ::setenv("VDPC_FAKE_RUNDLL32_EXE_EXIT", "1", 1);
  deliver(*api, R"({"id":"bad-2","type":"lock"})");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v1/commands/ok-1/ack");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kDeviceToken);
  EXPECT_EQ(reqs[0].body, R"({"error":"","result":null,"status":"acked"})");
  EXPECT_EQ(reqs[1].target, "/api/v1/commands/ok-1/ack");
  EXPECT_EQ(
      reqs[1].body,
      R"({"error":"","result":{"at":)" + at(reqs[1]) +
          R"(,"exit_code":0,"ok":true,"stderr":"","stdout":"a b|\u003c\u0026\u003e|"},"status":"done"})");
  EXPECT_EQ(reqs[2].target, "/api/v1/commands/bad-2/ack");
  EXPECT_EQ(reqs[2].body, R"({"error":"","result":null,"status":"acked"})");
  EXPECT_EQ(reqs[3].body,
            R"({"error":"rundll32 LockWorkStation: exit status 1","result":{"at":)" + at(reqs[3]) +
                R"(,"exit_code":0,"ok":false,"stderr":"","stdout":""},"status":"failed"})");
  EXPECT_GT(std::stoll(at(reqs[1])), 1700000000);

  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(R"("msg":"cmd done","id":"bad-2","status":"failed","ok":false})"),
            std::string::npos);
}

TEST_F(AckTest, CommandRunsWithTheServerUnreachable) {
  int closed = testlib::freePort();
  auto api = api::New("http://127.0.0.1:" + std::to_string(closed), kDeviceToken, log);
  deliver(*api, R"({"id":"x","type":"lock"})");
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("tool":"rundll32.exe","argv":["user32.dll,LockWorkStation"])"),
            std::string::npos);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(R"("msg":"ack(acked) failed","id":"x","err":")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("msg":"ack(final) failed","id":"x","status":"done","err":")"),
            std::string::npos);
}

}  // namespace
}  // namespace vdpc::daemon
