#include <gtest/gtest.h>

#include "main/cli.h"

namespace vdpc::daemon {
namespace {

FlagSet enrollFlags() {
  FlagSet f("enroll");
  f.define("config", "path to config.yaml");
  f.define("qr", "QR URL: vellicore://enroll?...");
  f.define("code", "enrollment code");
  f.define("token", "enrollment JWT");
  f.define("api", "override API URL");
  return f;
}

TEST(FlagSet, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, code, token;
  };
  const Case cases[] = {
      {{}, "", "", ""},
      {{"--config", "a.yaml"}, "a.yaml", "", ""},
      {{"-config", "a.yaml"}, "a.yaml", "", ""},
      {{"--config=a=b.yaml"}, "a=b.yaml", "", ""},
      {{"-config="}, "", "", ""},
      {{"--config", "a", "--config", "b"}, "b", "", ""},
      {{"--config", "a", "--config="}, "", "", ""},
      {{"--code", "-token", "--token", "t"}, "", "-token", "t"},  // next word is the value
      {{"--code", "--", "--token", "t"}, "", "--", "t"},
      {{"--code", "c", "--", "--token", "t"}, "", "c", ""},  // "--" ends the flags
      {{"--code", "c", "word", "--token", "t"}, "", "c", ""},
      {{"--code", "c", "-", "--token", "t"}, "", "c", ""},
      {{"--code", ""}, "", "", ""},
      {{"--token", "x y", "-code=é"}, "", "é", "x y"},
  };
  for (const Case& c : cases) {
    FlagSet f = enrollFlags();
    std::string err;
    auto status = f.parse(c.args, err);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_FALSE(status) << joined;
    EXPECT_EQ(err, "") << joined;
    EXPECT_EQ(f.get("config"), c.config) << joined;
    EXPECT_EQ(f.get("code"), c.code) << joined;
    EXPECT_EQ(f.get("token"), c.token) << joined;
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  const std::string help =
      "Usage of enroll:\n"
      "  -api string\n    \toverride API URL\n"
      "  -code string\n    \tenrollment code\n"
      "  -config string\n    \tpath to config.yaml\n"
      "  -qr string\n    \tQR URL: vellicore://enroll?...\n"
      "  -token string\n    \tenrollment JWT\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: help alone
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=yes"}, 0, ""},
      {{"--code", "c", "-h", "--bogus"}, 0, ""},
      {{"--port", "1"}, 2, "flag provided but not defined: -port"},
      {{"--port=1"}, 2, "flag provided but not defined: -port"},
      {{"-CONFIG", "x"}, 2, "flag provided but not defined: -CONFIG"},
      {{"--code"}, 2, "flag needs an argument: -code"},
      {{"--config", "x", "-qr"}, 2, "flag needs an argument: -qr"},
      {{"---config", "x"}, 2, "bad flag syntax: ---config"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"--bogus", "--code"}, 2, "flag provided but not defined: -bogus"},  // first error wins
  };
  for (const Case& c : cases) {
    FlagSet f = enrollFlags();
    std::string err;
    auto status = f.parse(c.args, err);
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_EQ(err, c.firstLine.empty() ? help : c.firstLine + "\n" + help) << c.args[0];
  }
}

}  // namespace
}  // namespace vdpc::daemon
