#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>
// CommandLineToArgvW; needs windows.h first.
#include <shellapi.h>

#include <string>
#include <vector>

#include "hard_args.h"
#include "helpers.h"
#include "platform/windows/cmdline.h"
#include "syscall_faults.h"

namespace vdpc::platform {
namespace {

using test::childPath;
using win::toUtf8;
using win::toWide;

support::Result<ProcessResult> runChild(std::vector<std::string> args,
                                        const support::Context* ctx = nullptr) {
  ProcessSpec procSpec;
  procSpec.program = childPath();
  procSpec.args = std::move(args);
  procSpec.out.capture = true;
  procSpec.err.capture = true;
  procSpec.ctx = ctx;
  return runProcess(procSpec);
}

bool processEnds(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // already gone
  bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

void killPid(DWORD pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

TEST(CommandLine, QuotedArgumentsRoundTripThroughCommandLineToArgvW) {
  std::vector<std::wstring> args;
  for (const auto& a : kHardArgs) args.push_back(toWide(a));
  std::wstring program = L"C:\\Program Files\\Tools\\prog.exe";
  std::wstring line = win::commandLine(program, args);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size() + 1)) << toUtf8(line);
  EXPECT_EQ(std::wstring(argv[0]), program);
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(toUtf8(argv[i + 1]), kHardArgs[i]) << "argument " << i << " in " << toUtf8(line);
  }
  LocalFree(argv);
}

TEST(CommandLine, OnlyPlainArgumentsStayUnquoted) {
  EXPECT_EQ(win::quoteArg(L"plain"), L"plain");
  EXPECT_EQ(win::quoteArg(L"a\\b"), L"a\\b");
  EXPECT_EQ(win::quoteArg(L""), L"\"\"");
  EXPECT_EQ(win::quoteArg(L"a b\\"), L"\"a b\\\\\"");
}

TEST(RunProcess, ChildInheritsOnlyItsStandardHandles) {
  // An inheritable handle of ours that the child must not get.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::Handle leak(CreateEventW(&sa, TRUE, FALSE, nullptr));
  ASSERT_TRUE(leak);
  auto value = std::to_string(reinterpret_cast<uintptr_t>(leak.get()));
  auto r = runChild({"handle", value});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "closed");

  // The probe sees a leak: the same child started with plain inheritance gets it.
  std::wstring line = L"\"" + toWide(childPath()) + L"\" handle " + toWide(value);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(toWide(childPath()).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u) << "a plainly inherited handle must show as open";
}

TEST(RunProcess, ExitCodesAreThe32BitValue) {
  for (auto [arg, want] : std::vector<std::pair<std::string, uint32_t>>{
           {"0xFFFFFFFF", 4294967295u}, {"0xC0000005", 0xC0000005u}}) {
    auto r = runChild({"exit32", arg});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, want) << arg;
  }
}

TEST(RunProcess, DeadlineEndsTheWholeTreeWithExitCodeOne) {
  auto ctx = support::withTimeout(support::background(), std::chrono::seconds(2));
  auto r = runChild({"tree"}, &*ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, 1u);
  DWORD grandchild = std::stoul(r->out);
  ASSERT_NE(grandchild, 0u) << r->out;
  EXPECT_TRUE(processEnds(grandchild)) << "the grandchild outlived the deadline";
  if (!processEnds(grandchild)) killPid(grandchild);
}

TEST(RunProcess, WhatARunLeftRunningEndsWithTheAgent) {
  // The run leaves the descendant alive (the runner contract); the death
  // test's process then ends the way a crash does, without closing anything,
  // and hands the descendant's id back as its exit code.
  DWORD holder = 0;
  EXPECT_EXIT(
      {
        auto r = runChild({"orphan"});
        const DWORD pid = r ? std::stoul(r->out) : 0;
        HANDLE h = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
        if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_TIMEOUT) ExitProcess(0);
        ExitProcess(pid);
      },
      [&](int code) {
        holder = static_cast<DWORD>(code);
        return code != 0;
      },
      "");
  ASSERT_NE(holder, 0u) << "the descendant did not outlive the run";
  EXPECT_TRUE(processEnds(holder)) << "the descendant outlived the agent";
  if (!processEnds(holder)) killPid(holder);
}

TEST(RunProcess, ProgramsThatCannotStart) {
  test::ScratchDir dir;
  std::string notExe = dir / "data.exe";
  ASSERT_TRUE(writeFileAtomicOwnerOnly(notExe, "not a program"));
  for (const auto& program : {dir / "missing.exe", notExe, std::string("vdpc-no-such-tool")}) {
    ProcessSpec procSpec;
    procSpec.program = program;
    auto r = runProcess(procSpec);
    EXPECT_FALSE(r) << program;
    if (!r) {
      EXPECT_NE(r.error().text().find(program.substr(program.rfind('\\') + 1)), std::string::npos)
          << r.error().text();
    }
  }
}

TEST(RunProcess, AFailedStartIsTheRunnersStartError) {
  testing::SyscallFaults faults;
  faults.createProcess({.err = ERROR_NOT_ENOUGH_MEMORY});
  ProcessSpec procSpec;
  procSpec.program = childPath();
  procSpec.args = {"exit", "0"};
  procSpec.stdinText = "input";
  procSpec.out.capture = true;
  auto r = runProcess(procSpec);
  ASSERT_FALSE(r);
  EXPECT_EQ(faults.starts(), 1);
  EXPECT_EQ(r.error().text(),
            "start " + childPath() + ": " + test::systemText(ERROR_NOT_ENOUGH_MEMORY));
}

// PATH and PATHEXT decide; the current directory is never a source.
class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::copyFile(childPath(), onPath / "tool.exe"));
    ASSERT_TRUE(test::copyFile(childPath(), here / "heretool.exe"));
    GetCurrentDirectoryW(MAX_PATH, savedCwd);
    SetCurrentDirectoryW(toWide(here.path()).c_str());
  }
  void TearDown() override { SetCurrentDirectoryW(savedCwd); }

  test::ScratchDir onPath, here;
  wchar_t savedCwd[MAX_PATH];
};

TEST_F(LookPath, FindsThroughPathextInPathOrder) {
  test::ScratchDir other;
  ASSERT_TRUE(test::copyFile(childPath(), other / "tool.com"));
  test::EnvOverride path(L"PATH", toWide(other.path() + ";" + onPath.path()).c_str());
  {
    test::EnvOverride ext(L"PATHEXT", L".EXE;.COM");
    // The first directory wins even with an extension listed later.
    EXPECT_EQ(lookPath("tool").value_or("?"), other / "tool.com");
    EXPECT_EQ(lookPath("tool.exe").value_or("?"), onPath / "tool.exe");
  }
  {
    test::EnvOverride ext(L"PATHEXT", L".BAT");
    EXPECT_FALSE(lookPath("tool"));
    // A name with its extension needs no PATHEXT entry.
    EXPECT_EQ(lookPath("tool.exe").value_or("?"), onPath / "tool.exe");
  }
  {
    test::EnvOverride ext(L"PATHEXT", nullptr);
    EXPECT_EQ(lookPath("tool").value_or("?"), other / "tool.com");
  }
}

TEST_F(LookPath, NeverTakesAProgramFromTheCurrentDirectory) {
  test::EnvOverride ext(L"PATHEXT", L".COM;.EXE");
  {
    test::EnvOverride path(L"PATH", toWide(onPath.path() + ";.;" + here.path() + "\\..").c_str());
    auto r = lookPath("heretool");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("current directory"), std::string::npos) << r.error().text();
    // A same-named program here blocks the one on PATH.
    EXPECT_TRUE(lookPath("tool"));
    ASSERT_TRUE(test::copyFile(childPath(), here / "tool.exe"));
    EXPECT_FALSE(lookPath("tool"));
    ProcessSpec procSpec;
    procSpec.program = "heretool";
    EXPECT_FALSE(runProcess(procSpec));
  }
  {
    // The current directory named by its absolute path on PATH is an ordinary entry.
    test::EnvOverride path(L"PATH", toWide(here.path()).c_str());
    EXPECT_EQ(lookPath("heretool").value_or("?"), here / "heretool.exe");
  }
  // A path with a directory part is taken as it is.
  EXPECT_EQ(lookPath(".\\heretool").value_or("?"), ".\\heretool.exe");
  EXPECT_EQ(lookPath(onPath / "tool").value_or("?"), onPath / "tool.exe");
}

// The agent runs as SYSTEM: what a user can write never chooses what it starts.
TEST_F(LookPath, SkipsFoldersOthersCanChangeAndTakesSystemProgramsFromTheSystemDirectory) {
  test::ScratchDir writable;
  for (const char* name : {"tool.exe", "powershell.exe", "sc.exe"}) {
    ASSERT_TRUE(test::copyFile(childPath(), writable / name));
    ASSERT_TRUE(test::copyFile(childPath(), onPath / name));
  }
  ASSERT_TRUE(test::letEveryoneChange(writable.path()));
  test::EnvOverride ext(L"PATHEXT", L".EXE");
  {
    test::EnvOverride path(L"PATH", toWide(writable.path() + ";" + onPath.path()).c_str());
    EXPECT_EQ(lookPath("tool").value_or("?"), onPath / "tool.exe");
    auto skipped = untrustedPathFolders();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].path, writable.path());
    EXPECT_NE(skipped[0].reason.find("Everyone may change it"), std::string::npos)
        << skipped[0].reason;
  }
  {
    test::EnvOverride path(L"PATH", toWide(writable.path()).c_str());
    EXPECT_FALSE(lookPath("tool"));
  }

  // Not even a folder only administrators can change gives a system program.
  test::EnvOverride path(L"PATH", toWide(writable.path() + ";" + onPath.path()).c_str());
  wchar_t sys[MAX_PATH];
  const std::string system = toUtf8(std::wstring(sys, GetSystemDirectoryW(sys, MAX_PATH)));
  EXPECT_EQ(lookSystemProgram("powershell.exe").value_or("?"),
            system + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(lookSystemProgram("sc").value_or("?"), system + "\\sc.exe");
  EXPECT_FALSE(lookSystemProgram("vdpc-no-such-tool"));
  EXPECT_FALSE(lookSystemProgram(onPath / "sc.exe"));
  for (const char* name : {"powershell.exe", "sc"}) {
    const std::string marker = onPath / (std::string(name) + ".ran");
    auto ctx = support::withTimeout(support::background(), std::chrono::seconds(20));
    ProcessSpec procSpec;
    procSpec.program = name;
    procSpec.systemProgram = true;
    procSpec.args = {"touch", marker};
    procSpec.ctx = &*ctx;
    (void)runProcess(procSpec);
    EXPECT_FALSE(test::exists(marker)) << name << " came from PATH";
  }
}

TEST(RunProcess, BatchFilesGetOnlyArgumentsTheInterpreterCannotReinterpret) {
  test::ScratchDir dir;
  std::string script = dir / "echo.cmd";
  // %1 keeps the quotes, so the interpreter does not see the & when it echoes.
  ASSERT_TRUE(writeFileAtomicOwnerOnly(script, "@echo [%1]\r\n"));
  ProcessSpec procSpec;
  procSpec.program = script;
  procSpec.out.capture = true;
  procSpec.args = {"a b & c"};
  auto r = runProcess(procSpec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "[\"a b & c\"]\r\n");
  for (std::string bad : {"%PATH%", "a\"b", "x\ny"}) {
    procSpec.args = {bad};
    auto refused = runProcess(procSpec);
    EXPECT_FALSE(refused) << bad;
  }
}

}  // namespace
}  // namespace vdpc::platform
