// The time member in fixed zones; TZ is a POSIX setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/logger.h"

namespace vdpc::support {
namespace {

class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

std::chrono::system_clock::time_point at(int64_t unixSeconds, int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST(LoggerTime, Rfc3339WithLocalOffsetAndTrimmedFraction) {
  struct Case {
    const char* tz;
    int64_t secs, nanos;
    const char* want;
  };
  // 1767323045 is 2026-01-02T03:04:05Z.
  const Case cases[] = {
      {"UTC0", 1767323045, 0, "2026-01-02T03:04:05Z"},
      {"UTC0", 1767323045, 123456789, "2026-01-02T03:04:05.123456789Z"},
      {"UTC0", 1767323045, 500000000, "2026-01-02T03:04:05.5Z"},
      {"UTC0", 1767323045, 1000, "2026-01-02T03:04:05.000001Z"},
      {"<+0530>-5:30", 1767323045, 0, "2026-01-02T08:34:05+05:30"},
      {"<-03>3", 1767323045, 250000000, "2026-01-02T00:04:05.25-03:00"},
      {"<-10>10", 1767323045, 0, "2026-01-01T17:04:05-10:00"},
      {"UTC0", -1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    Zone z(c.tz);
    EXPECT_EQ(formatLocalTime(at(c.secs, c.nanos)), c.want) << c.tz;
  }
}

TEST(LoggerTime, LineStartsWithTheTime) {
  Zone z("UTC0");
  std::string line;
  Logger log(
      Level::Info, [&](std::string_view l) { line = l; }, [] { return at(1767323045, 120000000); });
  log.warn("x");
  EXPECT_EQ(line, R"({"time":"2026-01-02T03:04:05.12Z","level":"WARN","msg":"x"})"
                  "\n");
}

}  // namespace
}  // namespace vdpc::support
