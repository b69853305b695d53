// The installer's helper, run by the MSI (as SYSTEM) for what Windows
// Installer tables built with wixl cannot express:
//
//   vellicore-dpc-setup.exe configure --data DIR --service NAME
//       [--api-url URL] [--mqtt-broker URL] [--log-level LEVEL]
//
//  1. DIR (the agent's data folder) exists, owned by Administrators, readable
//     and writable by SYSTEM and Administrators alone, and so is all in it,
//     whoever made it first (see takeover.h): links in it are removed, never
//     followed, and a config.yaml or device.json that others could change is
//     set aside as NAME.untrusted, which the agent never reads;
//  2. DIR\config.yaml is written from the given values, unless it exists or
//     no API URL is given (the file is the administrator's once there);
//  3. the service starts automatically, delayed (after the boot's other
//     automatic services), and restarts on failure: 60 s after every failure
//     (the manager repeats the last of the three actions), exit statuses other
//     than 0 counting as failures;
//  4. the service is started when the PC is already enrolled (DIR\device.json
//     exists), as after an upgrade; a new PC is enrolled first.
//
// Exit status 0 on success; 1 with a line on standard error otherwise.
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

#include "takeover.h"

namespace {

using namespace vdpc;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

int fail(const std::string& what, DWORD code = GetLastError()) {
  std::fprintf(stderr, "vellicore-dpc-setup: %s (error %lu)\n", what.c_str(), code);
  return 1;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A YAML double-quoted scalar: nothing in the value can end it or add a key.
std::string yamlQuoted(const std::string& v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int protectFolder(const std::wstring& dir) {
  const std::string err = setup::secureDataFolder(dir, [](const std::string& what) {
    std::fprintf(stderr, "vellicore-dpc-setup: %s\n", what.c_str());
  });
  if (!err.empty()) {
    std::fprintf(stderr, "vellicore-dpc-setup: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

int writeConfig(const std::wstring& dir, const std::map<std::wstring, std::wstring>& opt) {
  const std::wstring path = dir + L"\\config.yaml";
  auto api = opt.find(L"--api-url");
  if (exists(path) || api == opt.end() || api->second.empty()) return 0;
  std::string yaml = "# Written by the installer; edit as needed (see config.yaml.sample).\r\n";
  yaml += "api_url: " + yamlQuoted(utf8(api->second)) + "\r\n";
  for (const auto& [flag, key] :
       {std::pair{L"--mqtt-broker", "mqtt_broker"}, std::pair{L"--log-level", "log_level"}}) {
    auto it = opt.find(flag);
    if (it != opt.end() && !it->second.empty()) {
      yaml += std::string(key) + ": " + yamlQuoted(utf8(it->second)) + "\r\n";
    }
  }
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail("cannot create " + utf8(path));
  DWORD n = 0;
  BOOL ok = WriteFile(f, yaml.data(), static_cast<DWORD>(yaml.size()), &n, nullptr) &&
            n == yaml.size() && FlushFileBuffers(f);
  CloseHandle(f);
  if (!ok) {
    DeleteFileW(path.c_str());
    return fail("cannot write " + utf8(path));
  }
  return 0;
}

int configureService(const std::wstring& name, bool start) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return fail("cannot open the service manager");
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (svc == nullptr) {
    int st = fail("cannot open the service " + utf8(name));
    CloseServiceHandle(scm);
    return st;
  }
  // Delayed: the agent needs the network, and nothing at boot needs the agent.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    const DWORD err = GetLastError();
    if (err == ERROR_INVALID_LEVEL || err == ERROR_CALL_NOT_IMPLEMENTED) {
      std::fprintf(stderr, "vellicore-dpc-setup: this system has no delayed automatic start\n");
    } else {
      int st = fail("cannot delay the service's automatic start", err);
      CloseServiceHandle(svc);
      CloseServiceHandle(scm);
      return st;
    }
  }
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  SERVICE_FAILURE_ACTIONS_FLAG nonCrash{TRUE};
  int st = 0;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
      !ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &nonCrash)) {
    const DWORD err = GetLastError();
    // A service manager without recovery settings (Wine's) is no reason to
    // fail the installation; Windows has them.
    if (err == ERROR_INVALID_LEVEL || err == ERROR_CALL_NOT_IMPLEMENTED) {
      std::fprintf(stderr, "vellicore-dpc-setup: this system keeps no service recovery settings\n");
    } else {
      st = fail("cannot set the service's recovery", err);
    }
  }
  if (st == 0 && start && !StartServiceW(svc, 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    st = fail("cannot start the service " + utf8(name));
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return st;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::map<std::wstring, std::wstring> opt;
  bool usage = argc < 2 || std::wstring(argv[1]) != L"configure";
  for (int i = 2; !usage && i < argc; i += 2) {
    usage = i + 1 >= argc || argv[i][0] != L'-';
    if (!usage) opt[argv[i]] = argv[i + 1];
  }
  if (usage || opt[L"--data"].empty() || opt[L"--service"].empty()) {
    std::fprintf(stderr,
                 "usage: vellicore-dpc-setup configure --data DIR --service NAME [--api-url URL] "
                 "[--mqtt-broker URL] [--log-level LEVEL]\n");
    return 2;
  }
  // "C:\ProgramData\Vellicore\." as the installer passes it: the full path, tidied.
  wchar_t full[MAX_PATH];
  DWORD n = GetFullPathNameW(opt[L"--data"].c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return fail("bad data folder " + utf8(opt[L"--data"]));
  std::wstring dir(full, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  if (int st = protectFolder(dir)) return st;
  if (int st = writeConfig(dir, opt)) return st;
  return configureService(opt[L"--service"], exists(dir + L"\\device.json"));
}
