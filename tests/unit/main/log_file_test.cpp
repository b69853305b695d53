#include "main/log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// Numbered lines into a log, and everything written so far.
struct Lines {
  RotatingLog& log;
  std::string written;
  int n = 0;
  explicit Lines(RotatingLog& l) : log(l) {}
  void write(int count) {
    for (int i = 0; i < count; ++i, ++n) {
      log.write(line(n));
      written += line(n);
    }
  }
};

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

// The file calls in memory. A name in `held` can be neither renamed, replaced
// nor removed, like a Windows file open without delete sharing; it can still
// be appended to.
struct MemoryFiles {
  std::map<std::string, std::string> files;
  std::set<std::string> held;
  int liveRenames = 0;
  std::string live;

  class Append : public platform::AppendFile {
   public:
    Append(MemoryFiles& fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    support::Status append(std::string_view bytes) override {
      fs_.files[name_] += bytes;
      return {};
    }
    uint64_t size() const override { return fs_.files[name_].size(); }

   private:
    MemoryFiles& fs_;
    std::string name_;
  };

  LogFileCalls calls() {
    return {[this](const std::string& p) -> support::Result<std::unique_ptr<platform::AppendFile>> {
              files[p];
              return std::make_unique<Append>(*this, p);
            },
            [this](const std::string& from, const std::string& to) -> support::Status {
              if (from == live) ++liveRenames;
              if (held.count(from) || held.count(to) || !files.count(from))
                return support::fail("rename " + from + ": in use");
              files[to] = std::move(files[from]);
              files.erase(from);
              return {};
            },
            [this](const std::string& p) -> support::Status {
              if (held.count(p)) return support::fail("remove " + p + ": in use");
              files.erase(p);
              return {};
            },
            [this](const std::string& p) { return files.count(p) > 0; }};
  }

  // Everything the log holds, oldest first.
  std::string all() const {
    std::string out;
    for (int i = 9; i >= 1; --i) {
      auto it = files.find(live + "." + std::to_string(i));
      if (it != files.end()) out += it->second;
    }
    if (auto it = files.find(live + ".rotating"); it != files.end()) out += it->second;
    if (auto it = files.find(live); it != files.end()) out += it->second;
    return out;
  }
};

TEST(LogRotation, ALiveFileThatCannotBeRenamedKeepsEveryOlderFileAndEveryLine) {
  MemoryFiles fs;
  fs.live = "agent.log";
  RotatingLog log(fs.live, 400, 5, fs.calls());
  Lines lines(log);
  auto write = [&](int k) { lines.write(k); };
  const std::string& written = lines.written;
  const int& n = lines.n;
  write(250);  // .1 to .4 full, some lines dropped with the oldest
  const auto before = fs.files;
  ASSERT_EQ(before.count("agent.log.4"), 1u);

  fs.held.insert(fs.live);
  fs.liveRenames = 0;
  write(200);
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "agent.log." + std::to_string(i);
    EXPECT_EQ(fs.files[name], before.at(name)) << name << " changed while the live file was held";
  }
  EXPECT_EQ(fs.files.count("agent.log.rotating"), 0u);
  // Tried again after every eighth of the limit written (some five lines),
  // not on every line.
  EXPECT_GT(fs.liveRenames, 1);
  EXPECT_LE(fs.liveRenames, static_cast<int>(fs.files[fs.live].size() / 50) + 1);
  EXPECT_EQ(written.substr(written.size() - fs.all().size()), fs.all());
  const std::string sinceHeld = fs.files[fs.live];

  fs.held.clear();
  write(1);
  EXPECT_EQ(fs.files["agent.log.1"], sinceHeld) << "the grown file is rotated whole";
  EXPECT_EQ(fs.files["agent.log.2"], before.at("agent.log.1"));
  EXPECT_EQ(fs.files[fs.live], line(n - 1));
  write(250);
  for (const auto& [name, text] : fs.files) EXPECT_LE(text.size(), 400u) << name;
  EXPECT_EQ(written.substr(written.size() - fs.all().size()), fs.all());
}

TEST(LogRotation, AnOlderFileThatCannotMoveLeavesTheRotatedFileWaitingNotOverwritten) {
  MemoryFiles fs;
  fs.live = "agent.log";
  RotatingLog log(fs.live, 40, 4, fs.calls());
  Lines lines(log);
  auto write = [&](int k) { lines.write(k); };
  const std::string& written = lines.written;
  write(12);  // agent.log, .1, .2
  ASSERT_EQ(fs.files.count("agent.log.2"), 1u);
  ASSERT_EQ(fs.files.count("agent.log.3"), 0u);
  fs.held.insert("agent.log.2");  // .1 could be replaced, but only by losing it
  write(20);
  // Nothing was lost: every line since the start is somewhere, in order.
  EXPECT_EQ(fs.all(), written);
  EXPECT_EQ(fs.files.count("agent.log.rotating"), 1u);

  fs.held.clear();
  write(40);
  EXPECT_EQ(fs.files.count("agent.log.rotating"), 0u);
  for (const auto& [name, text] : fs.files) EXPECT_LE(text.size(), 40u) << name;
  EXPECT_EQ(written.substr(written.size() - fs.all().size()), fs.all());
}

}  // namespace
}  // namespace vdpc::daemon
