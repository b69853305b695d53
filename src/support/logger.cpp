#include "support/logger.h"

#include <cstdio>
#include <ctime>

#include "support/text.h"

namespace vdpc::support {

Logger::Logger(Level threshold, Sink sink, Now now)
    : threshold_(threshold), sink_(std::move(sink)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(l) || !sink_) return;
  std::string line;
  line.reserve(128);
  json::ObjectWriter w(line, json::Style::Log);
  w.text("time", formatLocalTime(now_()));
  w.text("level", levelName(l));
  w.text("msg", msg);
  for (const Attr& a : attrs) w.scalar(a.key, a.value);
  w.close();
  line.push_back('\n');
  std::lock_guard lk(mu_);
  sink_(line);
}

Level parseLevel(std::string_view name) {
  std::string n = toLowerASCII(name);
  if (n == "debug") return Level::Debug;
  if (n == "warn") return Level::Warn;
  if (n == "error") return Level::Error;
  return Level::Info;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

namespace {

std::mutex& timeMutex() {
  static std::mutex m;
  return m;
}

// Days from 1970-01-01 for a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string formatLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm lt{};
  {
    std::lock_guard lk(timeMutex());
    lt = *std::localtime(&tt);
  }
  // The offset is what the local calendar reading says minus the true instant.
  int64_t localSecs = daysFromCivil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) * 86400 +
                      lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  int64_t offset = localSecs - static_cast<int64_t>(tt);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900,
                        lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out(buf, n);
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    int64_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>((a % 3600) / 60));
    out += buf;
  }
  return out;
}

const Logger& discardLogger() {
  static const Logger l(Level::Error, Logger::Sink{});
  return l;
}

}  // namespace vdpc::support
