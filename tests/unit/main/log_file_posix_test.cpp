#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "main/log_file.h"

namespace vdpc::daemon {
namespace {

TEST(LogFilePosix, TheFileAndTheFolderItMakesAreOwnerOnly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vdpc-logperm-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  RotatingLog log((dir / "logs/agent.log").string(), 1000, 2);
  log.write("x\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "logs/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vdpc::daemon
