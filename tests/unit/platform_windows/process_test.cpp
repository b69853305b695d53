#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>
// CommandLineToArgvW; needs windows.h first.
#include <shellapi.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "platform/windows/cmdline.h"

namespace vdpc::platform {
namespace {

using test::childPath;
using win::toUtf8;
using win::toWide;

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

support::Result<ProcessResult> runChild(std::vector<std::string> args,
                                        const support::Context* ctx = nullptr,
                                        std::string stdinText = "") {
  ProcessSpec procSpec;
  procSpec.program = childPath();
  procSpec.args = std::move(args);
  procSpec.stdinText = std::move(stdinText);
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

// Each argument must come back alone and unchanged, whatever it holds.
const std::vector<std::string> kHardArgs = {
    "",
    "plain",
    "two words",
    " ",
    "\t",
    "\"",
    "\"\"",
    "a\"b",
    "\\",
    "a\\",
    "a\\\\",
    "trailing\\\\\\",
    "a\\\"b",
    "\\\"",
    "a\\\\\"b",
    "C:\\Program Files\\dir\\",
    "\\\\server\\share\\",
    "new\nline",
    "%PATH%",
    "a&b|c<d>e^f(g)",
    "\"quoted arg\"",
    "  leading and trailing  ",
    "ünïcödé ✓ 😀",
};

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

TEST(CommandLine, QuotedArgumentsArriveInTheChildsArgumentVector) {
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), kHardArgs.begin(), kHardArgs.end());
  auto r = runChild(args);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0u) << r->err;
  auto got = splitNul(r->out);
  ASSERT_EQ(got.size(), kHardArgs.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kHardArgs[i]) << "argument " << i;
}

TEST(CommandLine, OnlyPlainArgumentsStayUnquoted) {
  EXPECT_EQ(win::quoteArg(L"plain"), L"plain");
  EXPECT_EQ(win::quoteArg(L"a\\b"), L"a\\b");
  EXPECT_EQ(win::quoteArg(L""), L"\"\"");
  EXPECT_EQ(win::quoteArg(L"a b\\"), L"\"a b\\\\\"");
}

TEST(RunProcess, FeedsOneMebibyteWhileBothOutputsFill) {
  std::string input(1 << 20, '\0');
  unsigned hash = 2166136261u;
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<char>(i * 7 + i / 251);
    hash = (hash ^ static_cast<unsigned char>(input[i])) * 16777619u;
  }
  const size_t n = 1 << 20;
  auto r = runChild({"streams", std::to_string(n)}, nullptr, input);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0u);
  std::string trailer = "|stdin=" + std::to_string(input.size()) + ":" + std::to_string(hash);
  ASSERT_EQ(r->out.size(), n + trailer.size());
  EXPECT_EQ(r->out.substr(n), trailer);
  EXPECT_EQ(r->out.find_first_not_of('o'), n);
  EXPECT_EQ(r->err, std::string(n, 'e'));
  EXPECT_FALSE(r->outTruncated || r->errTruncated || r->killed);
}

TEST(RunProcess, EmptyStdinIsAtEndOfFileAtOnce) {
  auto r = runChild({"streams", "0"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "|stdin=0:2166136261");
}

TEST(RunProcess, CapsKeepTheFirstBytesAndStillDrainTheStream) {
  ProcessSpec procSpec;
  procSpec.program = childPath();
  procSpec.args = {"streams", "300000"};
  procSpec.stdinText = "abc";
  procSpec.out = {true, 1000};
  procSpec.err = {false, SIZE_MAX};
  auto r = runProcess(procSpec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0u);
  EXPECT_EQ(r->out, std::string(1000, 'o'));
  EXPECT_TRUE(r->outTruncated);
  EXPECT_EQ(r->err, "");
  EXPECT_FALSE(r->errTruncated);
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
           {"0", 0u}, {"3", 3u}, {"0xFFFFFFFF", 4294967295u}, {"0xC0000005", 0xC0000005u}}) {
    auto r = runChild({"exit", arg});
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

TEST(RunProcess, CancelFromAnotherThreadKillsAtOnce) {
  auto ctx = support::withCancel(support::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  auto r = runChild({"sleep", "60"}, &*ctx);
  canceller.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, 1u);
}

TEST(RunProcess, EndedContextStartsNothing) {
  auto ctx = support::withCancel(support::background());
  ctx.cancel();
  auto r = runChild({"args", "x"}, &*ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), support::kCanceled);
}

TEST(RunProcess, DescendantHoldingThePipesDoesNotStallTheRun) {
  auto start = std::chrono::steady_clock::now();
  auto r = runChild({"orphan"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0u);
  DWORD grandchild = std::stoul(r->out);
  killPid(grandchild);
  // The grandchild holds the pipes for 30 s; the run gives up after the orphan wait.
  EXPECT_LT(took, std::chrono::seconds(20));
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
