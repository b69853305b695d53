// Failure injection for the device-state save; POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "config/config.h"
#include "save_faults.h"
#include "syscall_faults.h"
#include "tempdir.h"

namespace vdpc::config {
namespace {

using platform::testing::Fault;
using platform::testing::SyscallFaults;
using testing::expectSaveFails;
using testing::kSaveFaults;
using testing::SaveFault;
using testing::Step;
using testing::TempDir;
using testing::Why;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(DeviceStatePosix, SavedFileIsOwnerOnlyEvenWhenTheOldOneWasNot) {
  TempDir dir;
  const std::string path = dir.write("device.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveDevice(path, DeviceState{"t", "d", "j", "", ""}));
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(SaveDevice(dir.file("fresh.json"), DeviceState{"t", "d", "j", "", ""}));
  EXPECT_EQ(modeOf(dir.file("fresh.json")), 0600u);
}

// A write that fails part-way (here: the file-size limit, which binds root too)
// must leave the identity stored before intact.
TEST(DeviceStatePosix, FailedWriteLeavesThePreviousFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("device.json");
  DeviceState old{"tenant", "device", "jwt", "", ""};
  ASSERT_TRUE(SaveDevice(path, old));
  const std::string before = TempDir::read(path);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = SaveDevice(path, DeviceState{"tenant", "device", std::string(4096, 'x'), "", ""});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("write"), std::string::npos) << st.error().text();
  EXPECT_EQ(TempDir::read(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "temporary file left behind";
  auto back = LoadDevice(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->DeviceJWT, "jwt");
}

size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// A save cut short by the system: interruptions and short writes are ridden
// out.
TEST(DeviceStatePosix, SaveRidesOutInterruptionsAndShortWrites) {
  struct Case {
    std::string name;
    std::function<void(SyscallFaults&)> inject;
  };
  const Case cases[] = {
      {"write interrupted twice", [](SyscallFaults& f) { f.write({.err = EINTR, .count = 2}); }},
      {"short writes",
       [](SyscallFaults& f) {
         f.write({.err = EINTR, .from = 1 << 30});  // counts the writes only
         f.shortWrites(7);
       }},
      {"sync interrupted", [](SyscallFaults& f) { f.fsync({.err = EINTR}); }},
  };
  const DeviceState old{"tenant", "device", "old-jwt", "", ""};
  const DeviceState next{"tenant", "device", std::string(200, 'n'), "mqtts://b:8883", "2026"};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("device.json");
    ASSERT_TRUE(SaveDevice(path, old));

    support::Status st;
    int writes = 0, syncs = 0;
    {
      SyscallFaults faults;
      c.inject(faults);
      st = SaveDevice(path, next);
      writes = faults.writes();
      syncs = faults.fsyncs();
    }
    EXPECT_EQ(entriesIn(dir.path()), 1u) << c.name << ": temporary file left behind";
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(TempDir::read(path), encodeDevice(next)) << c.name;
    // The fault met the save: the write or sync went round again.
    EXPECT_GT(writes + syncs, 2) << c.name;
  }
}

// A full disk or an I/O error fails the save with the system's text and leaves
// the stored identity as it was (the cases Windows shares).
TEST(DeviceStatePosix, SaveFailsCleanlyOnAFullDiskOrAnIOError) {
  for (const SaveFault& c : kSaveFaults) {
    const int err = c.why == Why::diskFull ? ENOSPC : EIO;
    expectSaveFails(c, c.why == Why::diskFull ? "No space left on device" : "Input/output error",
                    [&](const std::string& path, const DeviceState& next) {
                      SyscallFaults faults;
                      if (c.shortWrites != 0) faults.shortWrites(c.shortWrites);
                      const Fault f{.err = err, .from = c.from};
                      if (c.step == Step::write) faults.write(f);
                      if (c.step == Step::sync) faults.fsync(f);
                      if (c.step == Step::rename) faults.rename(f);
                      return SaveDevice(path, next);
                    });
  }
}

}  // namespace
}  // namespace vdpc::config
