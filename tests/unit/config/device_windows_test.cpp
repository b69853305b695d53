// The device-state save on Windows under failures injected at the system-call
// seam: the same cases as on POSIX, with the Win32 errors a full disk or a
// failing device give.
#include <gtest/gtest.h>
#include <windows.h>

#include "config/config.h"
#include "save_faults.h"
#include "windows/helpers.h"
#include "windows/syscall_faults.h"

namespace vdpc::config {
namespace {

using platform::testing::Fault;
using platform::testing::SyscallFaults;
using testing::TempDir;

TEST(DeviceStateWindows, SaveFailsCleanlyOnAFullDiskOrAnIOError) {
  for (const testing::SaveFault& c : testing::kSaveFaults) {
    const DWORD err = c.why == testing::Why::diskFull ? ERROR_DISK_FULL : ERROR_IO_DEVICE;
    const std::string why = platform::test::systemText(err);
    ASSERT_FALSE(why.empty()) << "no system text for " << err;
    int seen = 0;
    testing::expectSaveFails(c, why, [&](const std::string& path, const DeviceState& next) {
      SyscallFaults faults;
      if (c.shortWrites != 0) faults.shortWrites(c.shortWrites);
      const Fault f{.err = err, .from = c.from};
      if (c.step == testing::Step::write) faults.writeFile(f);
      if (c.step == testing::Step::sync) faults.flush(f);
      if (c.step == testing::Step::rename) faults.moveFile(f);
      auto st = SaveDevice(path, next);
      seen = c.step == testing::Step::write  ? faults.writes()
             : c.step == testing::Step::sync ? faults.flushes()
                                             : faults.moves();
      return st;
    });
    EXPECT_EQ(seen, c.from) << c.name << ": the save went on past the failed call";
  }
}

TEST(DeviceStateWindows, ShortWritesLoseNothing) {
  TempDir dir;
  const std::string path = dir.file("device.json");
  const DeviceState next{"tenant", "device", std::string(200, 'n'), "mqtts://b:8883", "2026"};
  SyscallFaults faults;
  faults.writeFile({.from = 1 << 30});  // counts the writes only
  faults.shortWrites(7);
  ASSERT_TRUE(SaveDevice(path, next));
  EXPECT_EQ(TempDir::read(path), encodeDevice(next));
  EXPECT_GT(faults.writes(), 30);
}

}  // namespace
}  // namespace vdpc::config
