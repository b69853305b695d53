/*
 * Checks the JSON lines a Logger hands to its sink, and which records get that far. The logger is
 * built from a threshold, a sink and, in most tests, a clock; makeLogger points the last two at a
 * Captured, which keeps the lines and counts the clock reads. The time member varies from run to
 * run, so afterTime checks its shape and cuts it off before the rest is compared exactly.
 */
#include "support/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vdpc::support {
namespace {

struct Captured {
  std::vector<std::string> writes;
  int clockReads = 0;
};

// Both lambdas hold a reference to c, so it must outlive the logger; the tests declare it first.
Logger makeLogger(Level threshold, Captured& c) {
  return Logger(
      threshold, [&c](std::string_view line) { c.writes.emplace_back(line); },
      [&c] {
        ++c.clockReads;
        return std::chrono::system_clock::now();
      });
}

// Everything after the time member, which depends on the host's zone.
std::string afterTime(const std::string& line) {
  // A fraction of a second is optional but may not end in zero: .12 matches, .120 does not. The
  // match includes the comma, so the remainder starts at "level".
  static const std::regex time(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)",)re");
  std::smatch m;
  // The returned text cannot equal an expected remainder, so the caller's comparison fails and
  // prints the offending line.
  if (!std::regex_search(line, m, time)) return "bad time: " + line;
  return line.substr(m.length());
}

TEST(Logger, LineFormatAndValues) {
  Captured c;
  Logger log = makeLogger(Level::Info, c);
  log.info("device.json missing; run `vellicore-dpc enroll` first",
           {{"err", Error("line one\nline two\ttab")},
            {"packages", int64_t{-1}},
            {"count", 42},
            {"ok", false},
            {"html", "<a>&</a>"},
            {"bad", "x\xff\b\f\xe2\x80\xa8"},
            {"id", "1"},
            {"id", "2"}});
  ASSERT_EQ(c.writes.size(), 1u);
  // Members keep call order and a repeated key is written twice, as id is here. Line breaks inside
  // values are escaped, leaving the final newline as the only real one.
  EXPECT_EQ(afterTime(c.writes[0]),
            R"("level":"INFO","msg":"device.json missing; run `vellicore-dpc enroll` first",)"
            R"("err":"line one\nline two\ttab","packages":-1,"count":42,"ok":false,)"
            R"("html":"<a>&</a>","bad":"x\ufffd\u0008\u000c\u2028","id":"1","id":"2"})"
            "\n");
}

TEST(Logger, LevelNamesAndMapping) {
  struct Case {
    const char* name;
    Level level;
  };
  // Letter case is ignored but spaces are not trimmed, and unknown names fall back to Info: "Warn"
  // gives Warn, while "warn " and "warning" give Info.
  const Case cases[] = {
      {"debug", Level::Debug},  {"DEBUG", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},    {"WARN", Level::Warn},   {"Warn", Level::Warn},
      {"error", Level::Error},  {"ERROR", Level::Error}, {"warning", Level::Info},
      {"verbose", Level::Info}, {" warn", Level::Info},  {"warn ", Level::Info},
      {"", Level::Info},        {"ınfo", Level::Info},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLevel(c.name), c.level) << c.name;
  EXPECT_STREQ(levelName(Level::Debug), "DEBUG");
  EXPECT_STREQ(levelName(Level::Info), "INFO");
  EXPECT_STREQ(levelName(Level::Warn), "WARN");
  EXPECT_STREQ(levelName(Level::Error), "ERROR");
}

TEST(Logger, ThresholdDropsRecordsBeforeFormatting) {
  struct Case {
    Level threshold;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const Case& k : cases) {
    Captured c;
    Logger log = makeLogger(k.threshold, c);
    log.debug("d");
    log.info("i");
    log.warn("w");
    log.error("e");
    ASSERT_EQ(c.writes.size(), k.written.size());
    // A dropped record must not even ask for the time: at threshold Warn, four calls give two
    // lines and two clock reads.
    EXPECT_EQ(c.clockReads, static_cast<int>(k.written.size()));
    for (size_t i = 0; i < k.written.size(); ++i) {
      EXPECT_NE(c.writes[i].find("\"level\":\"" + k.written[i] + "\""), std::string::npos);
    }
  }
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  std::mutex mu;
  std::string all;
  int calls = 0;
  Logger log(Level::Info, [&](std::string_view line) {
    // The logger holds its own lock here; this one only guards the test's buffer.
    std::lock_guard lk(mu);
    ++calls;
    // The only newline must be the last character, so one sink call carries exactly one whole
    // line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    all.append(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // Joining first lets calls and all be read without the mutex; 8 threads with 200 records each
  // give 1600.
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, 1600);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1600);
}

}  // namespace
}  // namespace vdpc::support
