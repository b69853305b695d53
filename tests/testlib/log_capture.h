// A logger that keeps its lines in memory, for tests that check what was logged.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/logger.h"

namespace vdpc::testlib {

struct LogCapture {
  explicit LogCapture(support::Level level = support::Level::Debug)
      : logger(level, [this](std::string_view l) {
          std::lock_guard lk(mu);
          lines.emplace_back(l);
        }) {}

  std::mutex mu;
  std::vector<std::string> lines;
  support::Logger logger;
  // How many lines hold every one of the parts.
  int count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

}  // namespace vdpc::testlib
