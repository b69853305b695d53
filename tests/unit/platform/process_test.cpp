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

const std::string kChild = VDPC_PROCESS_CHILD;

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

TEST(RunProcess, FeedsStdinWhileBothOutputsFillTheirPipes) {
  // 1 MiB through a child that echoes every chunk to both streams: a runner
  // that writes all input before reading, or reads one stream at a time, stalls.
  std::string input;
  for (int i = 0; i < (1 << 20); ++i) input.push_back(static_cast<char>('A' + i % 23));
  ProcessSpec s = child({"echo-both"});
  s.stdinText = input;
  auto r = runProcess(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0u);
  EXPECT_TRUE(r->out == input);
  EXPECT_TRUE(r->err == input);
  EXPECT_FALSE(r->outTruncated);
  EXPECT_FALSE(r->killed);
}

TEST(RunProcess, CapKeepsTheFirstBytesMarksTheRestAndDrainsToTheEnd) {
  struct Case {
    long written;
    size_t cap;
    bool truncated;
  };
  for (const Case& c :
       {Case{100000, 8192, true}, Case{8192, 8192, false}, Case{10, 0, true}, Case{0, 0, false}}) {
    ProcessSpec s = child({"write", std::to_string(c.written)});
    s.out.cap = c.cap;
    auto r = runProcess(s);
    ASSERT_TRUE(r) << r.error().text();
    size_t kept = std::min<size_t>(c.cap, static_cast<size_t>(c.written));
    EXPECT_EQ(r->out.size(), kept) << c.written << "/" << c.cap;
    for (size_t i = 0; i < r->out.size(); ++i) {
      ASSERT_EQ(r->out[i], static_cast<char>('a' + i % 26));
    }
    EXPECT_EQ(r->outTruncated, c.truncated) << c.written << "/" << c.cap;
    // Still drained: the child was never blocked on a full pipe and exited 0.
    EXPECT_EQ(r->exitCode, 0u);
  }
}

TEST(RunProcess, DiscardedOutputNeverBlocksTheChild) {
  ProcessSpec s = child({"write", "1000000"});
  s.out.capture = false;
  auto r = runProcess(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0u);
  EXPECT_TRUE(r->out.empty());
}

TEST(RunProcess, ArgumentsArriveVerbatimWithoutAShell) {
  std::vector<std::string> args = {
      "a;b", "$(touch /tmp/vdpc-never)", "`id`", "'q\"", " x  y ", "", "*", "a\\b|c>d", "\xff\xfe"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(child(argv));
  ASSERT_TRUE(r);
  std::string want;
  for (const auto& a : args) want += a + std::string(1, '\0');
  EXPECT_EQ(r->out, want);
  EXPECT_FALSE(fs::exists("/tmp/vdpc-never"));
}

TEST(RunProcess, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
  };
  for (const Case& c : {Case{{"exit", "0"}, 0}, Case{{"exit", "3"}, 3}, Case{{"exit", "255"}, 255},
                        // A death by signal reads as 128 + the signal.
                        Case{{"signal", "15"}, 143}, Case{{"signal", "9"}, 137}}) {
    auto r = runProcess(child(c.args));
    ASSERT_TRUE(r) << c.args[0];
    EXPECT_EQ(r->exitCode, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_FALSE(r->killed);
  }
}

TEST(RunProcess, DeadlineKillsAtOnceAndKeepsEarlierOutput) {
  auto ctx = support::withTimeout(support::background(), 300ms);
  ProcessSpec s = child({"sleep", "20"});
  s.ctx = &*ctx;
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, 1u);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(took, 10s);
}

TEST(RunProcess, CancelFromAnotherThreadKills) {
  auto ctx = support::withCancel(support::background());
  ProcessSpec s = child({"sleep", "20"});
  s.ctx = &*ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto r = runProcess(s);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, 1u);
}

TEST(RunProcess, EndedContextStartsNothing) {
  TempDir dir;
  fs::path mark = dir.path / "ran";
  auto expired = support::withTimeout(support::background(), 0ms);
  auto canceled = support::withCancel(support::background());
  canceled.cancel();
  struct Case {
    const support::Context* ctx;
    std::string text;
  };
  for (const Case& c :
       {Case{&*expired, "context deadline exceeded"}, Case{&*canceled, "context canceled"}}) {
    ProcessSpec s = child({"touch", mark.string()});
    s.ctx = c.ctx;
    auto r = runProcess(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_FALSE(fs::exists(mark));
}

TEST(RunProcess, ContextThatNeverEndsChangesNothing) {
  auto ctx = support::withTimeout(support::background(), 60s);
  ProcessSpec s = child({"exit", "7"});
  s.ctx = &*ctx;
  auto r = runProcess(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 7u);
  EXPECT_FALSE(r->killed);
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

TEST(RunProcess, DescendantHoldingThePipesDoesNotStallTheCaller) {
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(child({"orphan"}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0u);
  pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::kill(grandchild, 0), 0);  // still alive: the bound, not its exit, ended the wait
  ::kill(grandchild, SIGKILL);
  EXPECT_GE(took, kOrphanPipeWait);
  EXPECT_LT(took, 15s);
}

TEST(RunProcess, ChildThatIgnoresStdinDoesNotKillTheCaller) {
  // The child leaves room in the pipe and goes away, so the next write meets
  // a pipe without reader: without care, SIGPIPE ends this test process.
  for (int i = 0; i < 5; ++i) {
    ProcessSpec s = child({"read-page"});
    s.stdinText = std::string(4 << 20, 'x');
    auto r = runProcess(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0u);
  }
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
