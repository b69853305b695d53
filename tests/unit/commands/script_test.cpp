#include <gtest/gtest.h>

#include "fake_host.h"

namespace vdpc::commands {
namespace {

using namespace std::chrono_literals;
using testing::envelope;
using testing::Recorder;

struct ScriptTest : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Handler h = testing::fakeHandler(rec);
  void SetUp() override { h.Policy.ScriptWhitelist = {"C:\\Tools\\report.exe", "tool"}; }

  CommandResult run(const std::string& payload,
                    const support::Context& ctx = support::background()) {
    return h.Dispatch(ctx, envelope("script.run", payload));
  }
  void reply(platform::ProcessResult pr) {
    rec->reply = [pr](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
      return pr;
    };
  }
};

TEST_F(ScriptTest, RefusedPayloadsStartNothing) {
  struct Case {
    std::string payload;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"", "bad payload: unexpected end of JSON input"},
      {"not json", "bad payload: "},
      {"[\"tool\"]", "bad payload: "},
      {"\"tool\"", "bad payload: "},
      {R"({"command":7})", "bad payload: "},
      {R"({"command":"tool","args":"a b"})", "bad payload: "},
      {R"({"command":"tool","args":[1]})", "bad payload: "},
      {R"({"command":"tool","timeout_s":1.5})", "bad payload: "},
      {R"({"command":"tool","timeout_s":"5"})", "bad payload: "},
      {R"({"command":"tool","timeout_s":9223372036854775808})", "bad payload: "},
      {R"({"command":"tool","expect_output":"yes"})", "bad payload: "},
      {R"({"command":"tool"} {})", "bad payload: "},
      {"null", "empty command"},
      {"{}", "empty command"},
      {R"({"command":null,"args":["x"]})", "empty command"},
      {R"({"command":""})", "empty command"},
      {R"({"command":"Tool"})", "command not in whitelist: Tool"},
      {R"({"command":" tool"})", "command not in whitelist:  tool"},
      {R"({"command":"tool "})", "command not in whitelist: tool "},
      {R"({"command":"tool.exe"})", "command not in whitelist: tool.exe"},
      {R"({"command":"report.exe"})", "command not in whitelist: report.exe"},
      {R"({"command":"C:\\Tools\\report"})", "command not in whitelist: C:\\Tools\\report"},
      {R"({"command":"c:\\tools\\report.exe"})", "command not in whitelist: c:\\tools\\report.exe"},
      {R"({"command":"/bin/sh"})", "command not in whitelist: /bin/sh"},
      {R"({"command":"tool\u0000"})", std::string("command not in whitelist: tool\0", 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    CommandResult r = run(c.payload);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "");
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.Error.starts_with(c.error) && r.Error.size() > c.error.size()) << r.Error;
    } else {
      EXPECT_EQ(r.Error, c.error);
    }
  }
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(ScriptTest, EmptyAllowListRefusesEverything) {
  h.Policy.ScriptWhitelist.clear();
  CommandResult r = run(R"({"command":"tool"})");
  EXPECT_EQ(r.Error, "command not in whitelist: tool");
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(ScriptTest, ProgramArgumentsAndStdinPassUnchanged) {
  CommandResult r = run(R"x({"Command":"C:\\Tools\\report.exe",
      "ARGS":["a;b","$(rm -rf /)","'q' \"d\"","  blanks  ","","%PATH%","x|y&z>w"],
      "stdin":"line1\nline2\u0000end","unknown":{"x":1}})x");
  EXPECT_TRUE(r.OK) << r.Error;
  auto starts = rec->snapshot();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, "C:\\Tools\\report.exe");
  EXPECT_FALSE(starts[0].systemProgram);  // an allow-listed program is found on PATH
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"a;b", "$(rm -rf /)", "'q' \"d\"",
                                                      "  blanks  ", "", "%PATH%", "x|y&z>w"}));
  EXPECT_EQ(starts[0].stdinText, std::string("line1\nline2\0end", 15));
  EXPECT_TRUE(starts[0].out.capture);
  EXPECT_TRUE(starts[0].err.capture);
  // Memory stays bounded however much the program writes.
  EXPECT_LE(starts[0].out.cap, kOutputKeep + 1);
  EXPECT_LE(starts[0].err.cap, kOutputKeep + 1);
}

TEST_F(ScriptTest, TimeLimitIsClampedAndBoundByTheCommand) {
  struct Case {
    std::string timeout;
    std::chrono::seconds want;
  } cases[] = {{"", 60s},
               {R"(,"timeout_s":null)", 60s},
               {R"(,"timeout_s":0)", 60s},
               {R"(,"timeout_s":-5)", 60s},
               {R"(,"timeout_s":301)", 60s},
               {R"(,"timeout_s":1)", 1s},
               {R"(,"timeout_s":300)", 300s},
               {R"(,"timeout_s":-9223372036854775808)", 60s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    rec->starts.clear();
    ASSERT_TRUE(run(R"({"command":"tool")" + c.timeout + "}").OK);
    auto starts = rec->snapshot();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(starts[0].remaining.has_value());
    EXPECT_LE(*starts[0].remaining, c.want);
    EXPECT_GT(*starts[0].remaining, c.want - 5s);
  }
  // The command's own deadline wins over a longer limit.
  rec->starts.clear();
  auto cmd = support::withTimeout(support::background(), 10s);
  ASSERT_TRUE(run(R"({"command":"tool","timeout_s":300})", *cmd).OK);
  EXPECT_LE(*rec->snapshot().at(0).remaining, 10s);
}

TEST_F(ScriptTest, OutcomesOfTheRun) {
  platform::ProcessResult pr;
  pr.err = "warning";
  reply(pr);
  CommandResult r = run(R"({"command":"tool"})");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Stderr, "warning");
  EXPECT_EQ(r.Error, "");

  pr = {};
  pr.exitCode = 0xFFFFFFFFu;  // all 32 bits set: never negative
  pr.out = "partial";
  reply(pr);
  r = run(R"({"command":"tool"})");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.ExitCode, 4294967295);
  EXPECT_EQ(r.Error, "exit 4294967295");
  EXPECT_EQ(r.Stdout, "partial");

  pr = {};
  pr.exitCode = 3;
  pr.out = std::string(8193, 'o');
  pr.err = std::string(8192, 'e');
  reply(pr);
  r = run(R"({"command":"tool"})");
  EXPECT_EQ(r.Error, "exit 3");
  EXPECT_EQ(r.Stdout, std::string(8192, 'o') + "...[truncated]");
  EXPECT_EQ(r.Stderr, std::string(8192, 'e'));

  rec->reply = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    return support::fail("exec: \"tool\": executable file not found in $PATH");
  };
  r = run(R"({"command":"tool"})");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "exec: \"tool\": executable file not found in $PATH");
}

TEST_F(ScriptTest, ExpectOutputChangesNothing) {
  platform::ProcessResult pr;
  pr.out = "out";
  reply(pr);
  CommandResult base = run(R"({"command":"tool"})");
  for (std::string flag : {"true", "false", "null"}) {
    CommandResult r = run(R"({"command":"tool","expect_output":)" + flag + "}");
    EXPECT_EQ(r.OK, base.OK);
    EXPECT_EQ(r.Stdout, base.Stdout);
  }
}

TEST(Truncate, CutsBytesAfter8192) {
  EXPECT_EQ(truncate(""), "");
  std::string exact(8192, 'a');
  EXPECT_EQ(truncate(exact), exact);
  std::string over = exact + "b";
  std::string cut = truncate(over);
  EXPECT_EQ(cut.size(), 8206u);
  EXPECT_EQ(cut, exact + "...[truncated]");
  // A cut inside a multi-byte character keeps the raw leading bytes.
  std::string utf8 = std::string(8191, 'a') + "\xC3\xA9";
  EXPECT_EQ(truncate(utf8), std::string(8191, 'a') + "\xC3" + "...[truncated]");
}

}  // namespace
}  // namespace vdpc::commands
