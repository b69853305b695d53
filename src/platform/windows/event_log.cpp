#include "platform/windows/event_log.h"

#include "platform/windows/win.h"

namespace vdpc::platform::win {

EventRecord serviceEventRecord(const std::wstring& service, ServiceEvent event,
                               const std::string& detail) {
  EventRecord r{service, EVENTLOG_INFORMATION_TYPE, static_cast<DWORD>(event), {}};
  switch (event) {
    case ServiceEvent::Started:
      r.text = L"service started";
      break;
    case ServiceEvent::Stopped:
      r.text = L"service stopped, exit status " + toWide(detail);
      if (detail != "0") r.type = EVENTLOG_ERROR_TYPE;
      break;
    case ServiceEvent::StartFailed: {
      std::string line = detail;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      r.text = L"service start failed: " + toWide(line);
      r.type = EVENTLOG_ERROR_TYPE;
      break;
    }
  }
  return r;
}

bool writeEvent(const EventRecord& r) {
  HANDLE source = ::RegisterEventSourceW(nullptr, r.source.c_str());
  if (source == nullptr) return false;
  const wchar_t* strings[] = {r.text.c_str()};
  const BOOL ok = ::ReportEventW(source, r.type, 0, r.id, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
  return ok != FALSE;
}

}  // namespace vdpc::platform::win
