// A PATH made of the fake Windows tools plus a few harmless programs, so the
// machine's real shutdown, sc and wall can never be reached from a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace vdpc::commands::testing {

struct FakeTools {
  std::string dir = testlib::makeTempDir("vdpc-commands");
  std::string bin = dir + "/bin";
  std::string log = dir + "/fake.log";
  std::string path;

  FakeTools() {
    std::filesystem::create_directory(bin);
    for (const char* p : {"printf", "cat", "sh", "head", "sleep", "yes"}) {
      for (const char* d : {"/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(std::string(d) + p)) {
          std::filesystem::create_symlink(std::string(d) + p, bin + "/" + p);
          break;
        }
      }
    }
    path = std::string(VDPC_SOURCE_DIR) + "/tests/fakes:" + bin;
  }
  ~FakeTools() { std::filesystem::remove_all(dir); }

  // Sets PATH and the fake log for this test process.
  void install() const {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("VDPC_FAKE_LOG", log.c_str(), 1);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace vdpc::commands::testing
