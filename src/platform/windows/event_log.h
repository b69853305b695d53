// The service's records in the Application event log, where administrators
// look first: its start, its stop, and why a start failed.
#pragma once

#include <windows.h>

#include <string>

namespace vdpc::platform::win {

enum class ServiceEvent : DWORD { Started = 1, Stopped = 2, StartFailed = 3 };

struct EventRecord {
  std::wstring source;  // the service's name, registered as a source by the installer
  WORD type;            // EVENTLOG_INFORMATION_TYPE, EVENTLOG_ERROR_TYPE
  DWORD id;             // a message of vellicore-dpc.exe's table that shows the text as it is
  std::wstring text;
};

// started: detail is empty; stopped: the exit status; start failed: the line
// that said why.
EventRecord serviceEventRecord(const std::wstring& service, ServiceEvent event,
                               const std::string& detail);

// Writes the record to the Application log; whether it was taken. Writing
// never stops the agent.
bool writeEvent(const EventRecord& record);

}  // namespace vdpc::platform::win
