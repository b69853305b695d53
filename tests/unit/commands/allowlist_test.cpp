#include "main/allowlist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vdpc::daemon {
namespace {

using List = std::vector<std::string>;

struct AllowListTest : ::testing::Test {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vdpc-allowlist-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string file = (dir / "script-whitelist").string();
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& content) { std::ofstream(file, std::ios::binary) << content; }
};

TEST_F(AllowListTest, ConfiguredListWinsUntouched) {
  write("from-file\n");
  config::File cfg;
  cfg.ScriptWhitelist = {"  padded  ", "# not a comment here", "", "dup", "dup"};
  EXPECT_EQ(parseScriptWhitelist(cfg, file), cfg.ScriptWhitelist);
}

TEST_F(AllowListTest, FileLinesAreTrimmedAndCommentsSkipped) {
  struct Case {
    std::string content;
    List want;
  } cases[] = {
      {"", {}},
      {"# only\n\n   \n\t# indented comment\r\n", {}},
      {"a.exe\r\nb.exe\r\n", {"a.exe", "b.exe"}},
      {"  C:\\Tools\\x.exe  \n", {"C:\\Tools\\x.exe"}},
      {"tool # remark\n", {"tool # remark"}},
      {"\xEF\xBB\xBF"
       "first\nsecond",
       {"\xEF\xBB\xBF"
        "first",
        "second"}},
      {"\xC2\xA0nbsp\xC2\xA0\v\f\n", {"nbsp"}},
      {"same\nsame\n", {"same", "same"}},
      {"#a\nx#y\n # z", {"x#y"}},
      {"no newline at end", {"no newline at end"}},
  };
  config::File cfg;  // an empty configured list means: read the file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    EXPECT_EQ(parseScriptWhitelist(cfg, file), c.want);
  }
}

TEST_F(AllowListTest, UnreadableFileAllowsNothing) {
  config::File cfg;
  EXPECT_EQ(parseScriptWhitelist(cfg, (dir / "missing").string()), List{});
  EXPECT_EQ(parseScriptWhitelist(cfg, dir.string()), List{});  // a directory
}

}  // namespace
}  // namespace vdpc::daemon
