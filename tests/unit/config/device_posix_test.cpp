// Failure injection for the device-state save; POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "tempdir.h"

namespace vdpc::config {
namespace {

using testing::TempDir;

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

}  // namespace
}  // namespace vdpc::config
