#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vdpc::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kChild = VDPC_RUNNER_CHILD;

ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec s;
  s.program = kChild;
  s.args = std::move(args);
  s.out.capture = true;
  s.err.capture = true;
  return s;
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vdpc-proc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A death by signal reads as 128 + the signal, as shells report it.
TEST(RunProcess, DeathBySignal) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
  };
  for (const Case& c : {Case{{"signal", "15"}, 143}, Case{{"signal", "9"}, 137}}) {
    auto r = runProcess(child(c.args));
    ASSERT_TRUE(r) << c.args[0];
    EXPECT_EQ(r->exitCode, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_FALSE(r->killed);
  }
}

// POSIX arguments are bytes: what is not UTF-8 arrives as it was sent.
TEST(RunProcess, ArgumentBytesArriveUnchanged) {
  auto r = runProcess(child({"args", "\xff\xfe", "a\x80"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, std::string("\xff\xfe\0a\x80\0", 6));
}

TEST(RunProcess, ProgramsThatCannotStart) {
  TempDir dir;
  fs::path plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  EnvVar path("PATH", dir.path.string());
  struct Case {
    std::string program;
    std::string error;
  };
  for (const Case& c : {
           Case{"vdpc-no-such-program",
                "exec: \"vdpc-no-such-program\": executable file not "
                "found in $PATH"},
           Case{"not-executable", "exec: \"not-executable\": executable file not found in $PATH"},
           Case{"/nonexistent/prog", "start /nonexistent/prog: No such file or directory"},
           Case{plain.string(), "start " + plain.string() + ": Permission denied"},
           Case{dir.path.string(), "start " + dir.path.string() + ": Permission denied"},
       }) {
    ProcessSpec s;
    s.program = c.program;
    auto r = runProcess(s);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(RunProcess, CurrentDirectoryIsNeverSearched) {
  TempDir dir;
  fs::copy_file(kChild, dir.path / "vdpc-only-here");
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path);
  for (const std::string pathValue : {"", ":", ".", "/nonexistent::/also-not", "./", "sub/.."}) {
    EnvVar path("PATH", pathValue);
    ProcessSpec s;
    s.program = "vdpc-only-here";
    s.args = {"exit", "0"};
    auto r = runProcess(s);
    EXPECT_FALSE(r) << "PATH=" << pathValue;
    EXPECT_FALSE(lookPath("vdpc-only-here")) << "PATH=" << pathValue;
  }
  {
    // Control: the same file is found through an absolute entry.
    EnvVar path("PATH", "/nonexistent:" + dir.path.string());
    auto found = lookPath("vdpc-only-here");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (dir.path / "vdpc-only-here").string());
    ProcessSpec s;
    s.program = "vdpc-only-here";
    s.args = {"exit", "4"};
    auto r = runProcess(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 4u);
  }
  // A name with a directory part is a path, relative ones included.
  ProcessSpec s;
  s.program = "./vdpc-only-here";
  s.args = {"exit", "5"};
  auto r = runProcess(s);
  fs::current_path(oldCwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 5u);
}

TEST(RunProcess, PathEntriesAreTriedInOrder) {
  TempDir a, b;
  fs::copy_file(kChild, a.path / "vdpc-twice");
  fs::copy_file(kChild, b.path / "vdpc-twice");
  EnvVar path("PATH", b.path.string() + ":" + a.path.string());
  auto found = lookPath("vdpc-twice");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (b.path / "vdpc-twice").string());
}

TEST(RunProcess, ChildInheritsOnlyItsThreeStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  auto r = runProcess(child({"fds"}));
  ::close(leaky);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

}  // namespace
}  // namespace vdpc::platform
