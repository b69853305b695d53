// The device-state save under an injected system-call failure: the cases and
// what each must show are the same on POSIX and Windows; each system's test
// injects its own call and error for them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "config/config.h"
#include "tempdir.h"

namespace vdpc::testing {

enum class Step { write, sync, rename };
enum class Why { diskFull, ioError };

struct SaveFault {
  const char* name;
  Step step;
  Why why;
  int from = 1;              // the call of that step that fails (1 for the first)
  unsigned shortWrites = 0;  // when not 0, each write takes at most this many bytes
};

inline constexpr SaveFault kSaveFaults[] = {
    {"disk full at the first write", Step::write, Why::diskFull},
    {"disk full part-way", Step::write, Why::diskFull, 3, 16},
    {"I/O error at the write", Step::write, Why::ioError},
    {"I/O error at the sync", Step::sync, Why::ioError},
    {"disk full at the sync", Step::sync, Why::diskFull},
    {"disk full at the rename", Step::rename, Why::diskFull},
    {"I/O error at the rename", Step::rename, Why::ioError},
};

// Saves a new identity over a stored one with the fault in place (`save` sets
// it up around SaveDevice). The save fails with "<step> <file>: <why>" (the
// rename names the file it replaces, the other steps the temporary file), the
// stored identity keeps its bytes and no temporary file stays behind.
inline void expectSaveFails(
    const SaveFault& c, const std::string& why,
    const std::function<support::Status(const std::string&, const config::DeviceState&)>& save) {
  TempDir dir;
  const std::string path = dir.file("device.json");
  ASSERT_TRUE(config::SaveDevice(path, config::DeviceState{"tenant", "device", "old-jwt", "", ""}));
  const std::string before = TempDir::read(path);

  const config::DeviceState next{"tenant", "device", std::string(200, 'n'), "mqtts://b:8883",
                                 "2026"};
  const support::Status st = save(path, next);
  ASSERT_FALSE(st) << c.name;
  const std::string op = c.step == Step::write ? "write" : c.step == Step::sync ? "sync" : "rename";
  const std::string named = c.step == Step::rename ? path : path + ".tmp-";
  EXPECT_TRUE(st.error().text().starts_with(op + " " + named))
      << c.name << ": " << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": " + why)) << c.name << ": " << st.error().text();
  EXPECT_EQ(TempDir::read(path), before) << c.name;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << c.name << ": temporary file left behind";
}

}  // namespace vdpc::testing
