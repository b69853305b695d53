#include "main/log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vdpc::daemon {
namespace {

namespace fs = std::filesystem;

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("vdpc-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log's files from the oldest to the newest.
  std::vector<std::string> files(const std::string& base) const {
    std::vector<std::string> out;
    for (int i = 20; i >= 1; --i) {
      if (fs::exists(base + "." + std::to_string(i))) out.push_back(base + "." + std::to_string(i));
    }
    if (fs::exists(base)) out.push_back(base);
    return out;
  }

  fs::path dir_;
};

std::string line(int i) { return "{\"n\":" + std::to_string(i) + "}\n"; }

TEST_F(LogDir, RotatesBySizeKeepingTheNewestLinesInOrderAndTheCountBounded) {
  const std::string base = path("logs/agent.log");  // the folder is made
  RotatingLog log(base, 40, 3);
  std::string all;
  for (int i = 0; i < 100; ++i) {
    log.write(line(i));
    all += line(i);
  }
  auto names = files(base);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), base);
  std::string kept;
  for (const auto& n : names) {
    std::string text = read(n);
    EXPECT_LE(text.size(), 40u) << n;
    EXPECT_EQ(text.back(), '\n') << n << ": a line was split";
    kept += text;
  }
  // What is kept is the end of what was written, without gaps, the last line
  // in the live file.
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  EXPECT_EQ(read(base).substr(read(base).size() - line(99).size()), line(99));
}

TEST_F(LogDir, ALongLineIsWrittenWholeAndEarlierContentCounts) {
  const std::string base = path("agent.log");
  { std::ofstream(base, std::ios::binary) << std::string(30, 'x') << "\n"; }
  RotatingLog log(base, 40, 2);
  log.write(line(1));  // 31 + 8 bytes fit
  EXPECT_EQ(read(base), std::string(30, 'x') + "\n" + line(1));
  const std::string big(100, 'y');
  log.write(big + "\n");
  EXPECT_EQ(read(base), big + "\n");
  EXPECT_EQ(read(base + ".1"), std::string(30, 'x') + "\n" + line(1));
  log.write(line(2));
  EXPECT_EQ(read(base), line(2));
  EXPECT_EQ(read(base + ".1"), big + "\n");
  EXPECT_FALSE(fs::exists(base + ".2"));
}

TEST_F(LogDir, OneFileStartsAfreshAndAMissingFolderOnlyLosesLinesUntilItExists) {
  RotatingLog one(path("one.log"), 20, 1);
  for (int i = 0; i < 10; ++i) one.write(line(i));
  EXPECT_EQ(read(path("one.log")), line(8) + line(9));
  EXPECT_FALSE(fs::exists(path("one.log.1")));

  const std::string deep = path("a/b/agent.log");  // only the last folder is made
  RotatingLog log(deep, 1000, 2);
  log.write(line(1));
  EXPECT_FALSE(fs::exists(deep));
  fs::create_directories(path("a"));
  log.write(line(2));
  EXPECT_EQ(read(deep), line(2));
}

}  // namespace
}  // namespace vdpc::daemon
