#include "main/command_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fake_host.h"

namespace vdpc::daemon {
namespace {

using namespace std::chrono_literals;

struct Ack {
  std::string id, status, error;
  std::optional<api::ResultMap> result;
  const support::Context* ctx = nullptr;
  std::optional<support::Clock::duration> remaining;
};

class RecordingClient : public api::Client {
 public:
  std::vector<Ack> acks;
  std::optional<std::string> failWith;  // every acknowledgement fails with this text

  support::Status Beat(const support::Context&) override { return {}; }
  support::Status Inventory(const support::Context&, const inventory::Snapshot&) override {
    return {};
  }
  support::Status AckCommand(const support::Context& ctx, const std::string& id,
                             const std::string& status, const std::optional<api::ResultMap>& result,
                             const std::string& error) override {
    acks.push_back({id, status, error, result, &ctx, ctx.remaining()});
    if (failWith) return support::fail(*failWith);
    return {};
  }
};

struct CommandMessageTest : ::testing::Test {
  std::vector<std::string> lines;
  support::Logger log{support::Level::Debug, [this](std::string_view l) { lines.emplace_back(l); }};
  RecordingClient api;
  std::shared_ptr<commands::testing::Recorder> rec =
      std::make_shared<commands::testing::Recorder>();
  commands::Handler handler = commands::testing::fakeHandler(rec);
  int refreshes = 0;
  const support::Context* refreshCtx = nullptr;

  void SetUp() override {
    handler.Log = &log;
    handler.Policy.ScriptWhitelist = {"tool"};
    handler.InventoryRefresh = [this](const support::Context& ctx) -> support::Status {
      ++refreshes;
      refreshCtx = &ctx;
      return {};
    };
  }
  void deliver(std::string_view message) {
    commandMessageHandler(log, api, handler)("tenant/t/device/d/cmd", message);
  }
  // The log line without its time, from "level" on.
  std::string line(size_t i) const {
    const std::string& l = lines.at(i);
    return l.substr(l.find("\"level\""));
  }
};

api::ResultMap resultOf(bool ok, int64_t exitCode, std::string out, std::string err, int64_t at) {
  return {{"at", at},
          {"exit_code", exitCode},
          {"ok", ok},
          {"stderr", std::move(err)},
          {"stdout", std::move(out)}};
}

TEST_F(CommandMessageTest, SuccessfulCommandIsAckedThenDone) {
  deliver(R"({"id":"c-1","type":"locate","expires":1})");  // long expired: runs anyway
  ASSERT_EQ(api.acks.size(), 2u);
  const Ack& first = api.acks[0];
  EXPECT_EQ(first.id, "c-1");
  EXPECT_EQ(first.status, "acked");
  EXPECT_FALSE(first.result.has_value());
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(api::encodeAck(first.status, first.result, first.error),
            R"({"error":"","result":null,"status":"acked"})");

  const Ack& final = api.acks[1];
  EXPECT_EQ(final.id, "c-1");
  EXPECT_EQ(final.status, "done");
  EXPECT_EQ(final.error, "");
  ASSERT_TRUE(final.result.has_value());
  int64_t at = std::get<int64_t>(final.result->at("at"));
  EXPECT_EQ(*final.result,
            resultOf(true, 0, "linux-dpc: locate not supported (no GPS chip)", "", at));
  EXPECT_EQ(
      api::encodeAck(final.status, final.result, final.error),
      R"({"error":"","result":{"at":)" + std::to_string(at) +
          R"j(,"exit_code":0,"ok":true,"stderr":"","stdout":"linux-dpc: locate not supported (no GPS chip)"},"status":"done"})j");

  // One context of about 300 seconds, made fresh, serves both acknowledgements.
  EXPECT_EQ(first.ctx, final.ctx);
  ASSERT_TRUE(first.remaining.has_value());
  EXPECT_LE(*first.remaining, 300s);
  EXPECT_GT(*first.remaining, 290s);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(line(0), R"("level":"INFO","msg":"cmd received","id":"c-1","type":"locate"})"
                     "\n");
  EXPECT_EQ(line(1), R"("level":"INFO","msg":"cmd done","id":"c-1","status":"done","ok":true})"
                     "\n");
}

TEST_F(CommandMessageTest, FailedCommandCarriesItsErrorAndOutput) {
  rec->reply = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    platform::ProcessResult pr;
    pr.exitCode = 2;
    pr.out = "bad\xff<&>";
    pr.err = "oops";
    return pr;
  };
  deliver(R"({"id":"c-2","type":"script.run","payload":{"command":"tool"}})");
  ASSERT_EQ(api.acks.size(), 2u);
  const Ack& final = api.acks[1];
  EXPECT_EQ(final.status, "failed");
  EXPECT_EQ(final.error, "exit 2");
  int64_t at = std::get<int64_t>(final.result->at("at"));
  EXPECT_EQ(*final.result, resultOf(false, 2, "bad\xff<&>", "oops", at));
  EXPECT_EQ(
      api::encodeAck(final.status, final.result, final.error),
      R"({"error":"exit 2","result":{"at":)" + std::to_string(at) +
          R"(,"exit_code":2,"ok":false,"stderr":"oops","stdout":"bad\ufffd\u003c\u0026\u003e"},"status":"failed"})");
  EXPECT_EQ(line(1), R"("level":"INFO","msg":"cmd done","id":"c-2","status":"failed","ok":false})"
                     "\n");
}

TEST_F(CommandMessageTest, LiteralNullIsACommandOfNoType) {
  deliver(" null ");
  ASSERT_EQ(api.acks.size(), 2u);
  EXPECT_EQ(api.acks[0].id, "");
  EXPECT_EQ(api.acks[0].status, "acked");
  EXPECT_EQ(api.acks[1].status, "failed");
  EXPECT_EQ(api.acks[1].error, "unknown command type: ");
  EXPECT_EQ(line(0), R"("level":"INFO","msg":"cmd received","id":"","type":""})"
                     "\n");
}

TEST_F(CommandMessageTest, ParamsStandInForAMissingPayload) {
  struct Case {
    std::string message, error;
  } cases[] = {
      {R"({"type":"script.run","params":{"command":"from-params"}})",
       "command not in whitelist: from-params"},
      {R"({"type":"script.run","payload":{"command":"from-payload"},"params":{"command":"x"}})",
       "command not in whitelist: from-payload"},
      {R"({"type":"script.run","payload":null,"params":{"command":"x"}})", "empty command"},
      {R"({"type":"script.run","PARAMS":{"command":"upper"}})", "command not in whitelist: upper"},
      {R"({"type":"script.run"})", "bad payload: unexpected end of JSON input"},
      {R"({"type":"send_message","params":{"text":" "},"payload":{"text":"x"}})", "empty text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    api.acks.clear();
    deliver(c.message);
    ASSERT_EQ(api.acks.size(), 2u);
    EXPECT_EQ(api.acks[1].error, c.error);
  }
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(CommandMessageTest, CommandRunsAlthoughBothAcknowledgementsFail) {
  api.failWith = "Post \"http://127.0.0.1:1/x\": connection refused";
  deliver(R"({"id":"c-3","type":"inventory.refresh"})");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(api.acks.size(), 2u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      line(1),
      R"("level":"WARN","msg":"ack(acked) failed","id":"c-3","err":"Post \"http://127.0.0.1:1/x\": connection refused"})"
      "\n");
  EXPECT_EQ(
      line(2),
      R"("level":"WARN","msg":"ack(final) failed","id":"c-3","status":"done","err":"Post \"http://127.0.0.1:1/x\": connection refused"})"
      "\n");
  // The refresh saw the command's own 300-second context.
  EXPECT_EQ(refreshCtx, api.acks[0].ctx);
}

TEST_F(CommandMessageTest, UndecodableMessagesAreLoggedAndDropped) {
  const std::string messages[] = {
      "",
      "not json",
      "[1,2]",
      R"(["script.run"])",
      "\"text\"",
      "42",
      R"({"id":7,"type":"locate"})",
      R"({"id":"a","type":true})",
      R"({"id":"a","type":"locate","expires":"1"})",
      R"({"id":"a","type":"locate","expires":1.5})",
      R"({"id":"a","type":"locate","expires":1e3})",
      R"({"id":"a","type":"locate","expires":99999999999999999999})",
      R"({"id":"a","type":"locate"} trailing)",
      R"({"id":"a","type":"locate")",
      "{\"id\":\"a\",\"type\":\"locate\",\"payload\":{\"x\":\"\x01\"}}",
  };
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    lines.clear();
    deliver(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(line(0).starts_with(R"("level":"WARN","msg":"bad cmd json","err":")")) << line(0);
    EXPECT_TRUE(line(0).ends_with(R"(","topic":"tenant/t/device/d/cmd"})"
                                  "\n"))
        << line(0);
  }
  EXPECT_TRUE(api.acks.empty());
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(CommandMessageTest, OddButValidMessagesAreReported) {
  std::string huge(4 << 20, 'x');
  struct Case {
    std::string message, id, type;
  } cases[] = {
      {"{}", "", ""},
      {R"({"ID":"up","TYPE":"locate","unknown":[1,{"a":null}]})", "up", "locate"},
      {"{\"id\":\"bad\xff\xfe\",\"type\":\"locate\"}", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "locate"},
      {R"({"id":null,"type":null,"expires":null})", "", ""},
      {"{\"id\":\"" + huge + "\",\"type\":\"" + huge + "\"}", huge, huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    api.acks.clear();
    deliver(c.message);
    ASSERT_EQ(api.acks.size(), 2u);
    EXPECT_EQ(api.acks[0].id, c.id);
    EXPECT_EQ(api.acks[1].status, c.type == "locate" ? "done" : "failed");
    if (c.type != "locate") {
      EXPECT_EQ(api.acks[1].error, "unknown command type: " + c.type);
    }
  }
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST(DecodeEnvelope, KeepsRawValuesByteForByte) {
  auto env = decodeEnvelope(
      R"({"id":"i","type":"t","payload": [1, "a\u0041" , {"k" : null}] ,"params":"s\n","expires":-9223372036854775808})");
  ASSERT_TRUE(env.has_value()) << env.error().text();
  EXPECT_EQ(env->Payload, R"([1, "a\u0041" , {"k" : null}])");
  EXPECT_EQ(env->Params, R"("s\n")");
  EXPECT_EQ(env->Expires, INT64_MIN);
  env = decodeEnvelope(R"({"payload":null,"params":12.5e1})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Payload, "null");
  EXPECT_EQ(env->Params, "12.5e1");
}

}  // namespace
}  // namespace vdpc::daemon
