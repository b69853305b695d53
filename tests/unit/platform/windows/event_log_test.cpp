// The service's Application log records. Wine's event log stores nothing
// (ReportEventW succeeds without effect), so the records are checked as the
// agent hands them over, and their text as Event Viewer renders it from the
// agent's message table.
#include "platform/windows/event_log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/win.h"

namespace vdpc::platform::win {
namespace {

TEST(EventLog, StartStopAndAFailedStartAreTheRecordsAdministratorsRead) {
  const std::string line =
      R"({"time":"2024-05-01T10:00:00Z","level":"ERROR","msg":"device.json missing; run `vellicore-dpc enroll` first","err":"open C:\\ProgramData\\Vellicore\\device.json: Das System kann die Datei nicht finden."})"
      "\n";
  struct Case {
    ServiceEvent event;
    std::string detail;
    WORD type;
    DWORD id;
    std::wstring text;
  };
  const Case cases[] = {
      {ServiceEvent::Started, "", EVENTLOG_INFORMATION_TYPE, 1, L"service started"},
      {ServiceEvent::Stopped, "0", EVENTLOG_INFORMATION_TYPE, 2, L"service stopped, exit status 0"},
      {ServiceEvent::Stopped, "1", EVENTLOG_ERROR_TYPE, 2, L"service stopped, exit status 1"},
      {ServiceEvent::StartFailed, line, EVENTLOG_ERROR_TYPE, 3,
       L"service start failed: " + toWide(line.substr(0, line.size() - 1))},
  };
  for (const Case& c : cases) {
    const EventRecord r = serviceEventRecord(L"VellicoreDPC", c.event, c.detail);
    EXPECT_EQ(r.source, L"VellicoreDPC");
    EXPECT_EQ(r.type, c.type) << toUtf8(c.text);
    EXPECT_EQ(r.id, c.id) << toUtf8(c.text);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(EventLog, TheAgentsMessageTableShowsEachTextAsItIs) {
  // What Event Viewer does with a record: the source's message file (the
  // agent, as the installer registers it) formats the id with the text.
  std::wstring exe = toWide(VDPC_AGENT_EXE);
  for (auto& ch : exe) ch = ch == L'/' ? L'\\' : ch;
  HMODULE agent = LoadLibraryExW((L"Z:" + exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(agent, nullptr) << GetLastError();
  for (DWORD id : {1u, 2u, 3u}) {
    const std::wstring text = L"service start failed: {\"msg\":\"100% sure\"} %2";
    const wchar_t* args[] = {text.c_str()};
    wchar_t* out = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             agent, id, 0x409, reinterpret_cast<wchar_t*>(&out), 0,
                             reinterpret_cast<va_list*>(const_cast<wchar_t**>(args)));
    ASSERT_NE(n, 0u) << "message " << id << ": " << GetLastError();
    EXPECT_EQ(std::wstring(out, n), text + L"\r\n") << id;
    LocalFree(out);
  }
  FreeLibrary(agent);
}

}  // namespace
}  // namespace vdpc::platform::win
