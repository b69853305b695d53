// Runs the built executable and compares what it writes, byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "child.h"
#include "cli_texts.h"
#include "platform/files.h"

namespace vdpc::daemon {
namespace {

using testlib::kEnrollHelp;
using testlib::kInventoryHelp;
using testlib::kRunHelp;
using testlib::kUsage;
const std::string kVersion = testlib::versionLine(VDPC_TEST_VERSION, VDPC_TEST_COMMIT);
// Relative on this host: it lands in the working directory of the test.
const std::string kDefaultConfigError =
    "config load: open C:\\ProgramData\\Vellicore\\config.yaml: No such file or directory\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testlib::makeTempDir("vdpc-cli"); }
  void TearDown() override { platform::removeTree(dir_); }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VDPC_BINARY_DIR) + "/vellicore-dpc");
    testlib::ChildSpec procSpec;
    procSpec.argv = args;
    procSpec.cwd = dir_;
    procSpec.stdoutPath = dir_ + "/out." + std::to_string(runs_);
    procSpec.stderrPath = dir_ + "/err." + std::to_string(runs_);
    ++runs_;
    testlib::Child child(procSpec);
    Outcome o;
    auto st = child.wait(std::chrono::seconds(20));
    if (!st) {
      ADD_FAILURE() << "did not exit";
      return o;
    }
    o.status = *st;
    o.out = testlib::readText(procSpec.stdoutPath);
    o.err = testlib::readText(procSpec.stderrPath);
    return o;
  }

  std::string file(const std::string& name, const std::string& text) {
    testlib::writeText(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }

  std::string dir_;
  int runs_ = 0;
};

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s.empty() ? "(none)" : s;
}

TEST_F(Cli, WordsFlagsAndTheirExactOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, "", kUsage},
      {{"--help", "run"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"version"}, 0, kVersion, ""},
      {{"--version", "--bogus"}, 0, kVersion, ""},
      {{"-v"}, 0, kVersion, ""},
      {{"bogus"}, 2, "", "unknown subcommand: bogus\n" + kUsage},
      {{""}, 2, "", "unknown subcommand: \n" + kUsage},
      {{"-help"}, 2, "", "unknown subcommand: -help\n" + kUsage},
      {{"-version"}, 2, "", "unknown subcommand: -version\n" + kUsage},
      {{"Run"}, 2, "", "unknown subcommand: Run\n" + kUsage},
      {{"VERSION"}, 2, "", "unknown subcommand: VERSION\n" + kUsage},
      {{"--config", "x", "run"}, 2, "", "unknown subcommand: --config\n" + kUsage},
      {{"run", "-h"}, 0, "", kRunHelp},
      {{"run", "-help"}, 0, "", kRunHelp},
      {{"run", "--help", "--port"}, 0, "", kRunHelp},
      {{"inventory", "-h"}, 0, "", kInventoryHelp},
      {{"enroll", "--help"}, 0, "", kEnrollHelp},
      {{"run", "--port", "1"}, 2, "", "flag provided but not defined: -port\n" + kRunHelp},
      {{"run", "--port=1"}, 2, "", "flag provided but not defined: -port\n" + kRunHelp},
      {{"inventory", "--qr", "x"}, 2, "", "flag provided but not defined: -qr\n" + kInventoryHelp},
      {{"enroll", "--code"}, 2, "", "flag needs an argument: -code\n" + kEnrollHelp},
      {{"run", "--config"}, 2, "", "flag needs an argument: -config\n" + kRunHelp},
      {{"run", "---config", "x"}, 2, "", "bad flag syntax: ---config\n" + kRunHelp},
      {{"run", "-=x"}, 2, "", "bad flag syntax: -=x\n" + kRunHelp},
      {{"run", "--=x"}, 2, "", "bad flag syntax: --=x\n" + kRunHelp},
      // Parsing stops at a plain word, "-" or "--": the path stays the default.
      {{"run", "word", "--config", "/x.yaml"}, 1, "", kDefaultConfigError},
      {{"run", "-", "--config", "/x.yaml"}, 1, "", kDefaultConfigError},
      {{"run", "--", "--port"}, 1, "", kDefaultConfigError},
      {{"run", "--config="}, 1, "", kDefaultConfigError},
      {{"run", "--config", ""}, 1, "", kDefaultConfigError},
      {{"inventory"}, 1, "", kDefaultConfigError},
      // With no settings file enroll fails before its own flags are judged.
      {{"enroll", "--code", "c"}, 1, "", kDefaultConfigError},
      {{"run", "-config=/no/such.yaml"},
       1,
       "",
       "config load: open /no/such.yaml: No such file or directory\n"},
      {{"run", "--config", "/a.yaml", "--config", "/b.yaml"},
       1,
       "",
       "config load: open /b.yaml: No such file or directory\n"},
      {{"run", "--config", "--port"},
       1,
       "",
       "config load: open --port: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << show(c.args);
    EXPECT_EQ(o.out, c.out) << show(c.args);
    EXPECT_EQ(o.err, c.err) << show(c.args);
  }
}

TEST_F(Cli, ConfigErrorsArePlainLines) {
  std::string cfg = file("c.yaml", "api_url: a\nheartbeat_s: soon\n");
  Outcome o = run({"inventory", "--config", cfg});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "config load: yaml: line 2: heartbeat_s: cannot use \"soon\" as a whole number\n");
  // Not YAML, though yaml-cpp would read a value out of it.
  cfg = file("e.yaml", "api_url: \"http://127.0.0.1:9\n");
  o = run({"run", "--config", cfg});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "config load: yaml: line 1: double-quoted scalar is not closed\n");
  cfg = file("d.yaml", "log_level: debug\n");
  o = run({"enroll", "--config=" + cfg, "--code", "c", "--token", "t"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "config load: config.yaml: api_url is required\n");
}

// One JSON line: time first, then level, msg and the attributes in order.
void expectLogLine(const std::string& line, const std::string& rest) {
  static const std::regex time(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, time, std::regex_constants::match_continuous)) << line;
  EXPECT_NE(m[1].str().back(), '0') << "trailing zero in the fraction: " << line;
  EXPECT_EQ(line.substr(m.length()), rest);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < s.size();) {
    size_t nl = s.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    if (nl == std::string::npos) break;
    out.push_back(s.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  return out;
}

TEST_F(Cli, FrontEndsLogAfterTheLoggerExists) {
  std::string cfg = file("c.yaml", "api_url: http://127.0.0.1:1\ndevice_file: " + dir_ +
                                       "/absent.json\nlog_level: info\n");
  Outcome o = run({"run", "--config", cfg});
  EXPECT_EQ(o.status, 1);
  auto ls = lines(o.err);
  ASSERT_GE(ls.size(), 1u) << o.err;
  expectLogLine(ls[0],
                "\"level\":\"ERROR\",\"msg\":\"device.json missing; run `vellicore-dpc enroll` "
                "first\",\"err\":\"open " +
                    dir_ + "/absent.json: No such file or directory\"}\n");

  o = run({"inventory", "--config", cfg});
  EXPECT_EQ(o.status, 1);
  ls = lines(o.err);
  ASSERT_EQ(ls.size(), 1u) << o.err;
  expectLogLine(ls[0], "\"level\":\"ERROR\",\"msg\":\"device.json missing\",\"err\":\"open " +
                           dir_ + "/absent.json: No such file or directory\"}\n");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"enroll", "--config", cfg, "--code", "c"},
           {"enroll", "--config", cfg, "--token", "t"},
           {"enroll", "--config", cfg, "--code=", "--token", "t"}}) {
    o = run(args);
    EXPECT_EQ(o.status, 2) << show(args);
    ls = lines(o.err);
    ASSERT_EQ(ls.size(), 1u) << o.err;
    expectLogLine(ls[0],
                  "\"level\":\"ERROR\",\"msg\":\"either --qr OR (--code + --token) required\"}\n");
  }
}

}  // namespace
}  // namespace vdpc::daemon
