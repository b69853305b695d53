// A fresh directory per test, removed afterwards; optionally the working
// directory while the test runs (for the default, relative paths).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/system.h"

namespace vdpc::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    auto base = std::filesystem::temp_directory_path();
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = base / ("vdpc-config-" + std::to_string(stamp) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return file(name);
  }
  static void writeAt(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void enter() {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path oldCwd_;
};

// Where a default path of the agent lands: on Windows under the ProgramData
// folder (its Vellicore folder made for the test when missing), elsewhere a
// relative name in the working directory. Removes the file, and the folder it
// made, afterwards.
class DefaultFile {
 public:
  explicit DefaultFile(const std::string& fixedPath)
      : path_(platform::programDataDefault(fixedPath)) {
    auto dir = path_.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir)) {
      std::filesystem::create_directories(dir);
      made_ = dir;
    }
  }
  ~DefaultFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (!made_.empty()) std::filesystem::remove_all(made_, ec);
  }
  DefaultFile(const DefaultFile&) = delete;
  DefaultFile& operator=(const DefaultFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path made_;
};

}  // namespace vdpc::testing
