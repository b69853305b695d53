/*
 * Takes over a data folder that may already exist and may have been prepared by another user.
 * secureDataFolder removes a link in its place, notes who else could change the folder, sets the
 * folder's owner and access list, and then has secureEntries do the same for the content,
 * recursively. For each entry the facts are gathered through one open handle and decide picks the
 * step. What was found must be read before a new descriptor is applied, since applying it erases
 * the evidence. Functions returning a string give "" for success and the error text otherwise.
 */
#include "takeover.h"

// After windows.h, which they need.
#include <sddl.h>

#include <cwctype>
#include <vector>

#include "platform/windows/admin_only.h"
#include "platform/windows/win.h"

namespace vdpc::setup {

namespace {

using platform::win::errorText;
using platform::win::Handle;
using platform::win::toUtf8;

// The files the agent takes as configuration, where it reads them.
bool agentReads(const std::wstring& name) {
  // Windows file names normally ignore case, so "Config.YAML" has to count as the agent's file
  // too.
  std::wstring lower;
  for (wchar_t c : name) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"config.yaml" || lower == L"device.json";
}

// SYSTEM holds these; they open and re-own whatever a user locked away.
void enablePrivileges() {
  HANDLE raw = nullptr;
  // Failure is not reported here: without the privileges, a later open or change that needs them
  // fails and names the path.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
    return;
  }
  Handle token(raw);
  // Each privilege is adjusted on its own, so one that the account lacks does not keep the others
  // from being enabled.
  for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, name, &p.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(token.get(), FALSE, &p, 0, nullptr, nullptr);
    }
  }
}

// The entry itself, a link never resolved: its descriptor is read and set
// through this handle, so what was looked at is what gets changed.
Handle openEntry(const std::wstring& path) {
  // Backup semantics are required to open a folder at all, and with the backup and restore
  // privileges they also pass entries whose access list denies us. Sharing everything, deletion
  // included, avoids needless conflicts with handles that others hold.
  return Handle(::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The failure value has all bits set, so it would pass for a folder and a link at once; callers
// must compare against it before testing single bits.
DWORD attributesOf(const Handle& h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h.get(), &info) ? info.dwFileAttributes
                                                      : INVALID_FILE_ATTRIBUTES;
}

// Returns "" when nobody else may change the entry. A descriptor that cannot be read gives a text
// as well, so the entry then counts as changeable by others.
std::string whoElseOf(const Handle& h, bool* undecided) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  ::GetKernelObjectSecurity(h.get(), what, nullptr, 0, &size);
  // The first call only asks for the size; the second fills the buffer.
  std::vector<BYTE> sd(size);
  if (size == 0 || !::GetKernelObjectSecurity(h.get(), what, sd.data(), size, &size)) {
    return errorText("its access list cannot be read", "", ::GetLastError());
  }
  return platform::win::whoElseMayChange(sd.data(), undecided);
}

// Replaces owner and access list on this one object. SetKernelObjectSecurity does not pass the
// change on to existing children, which is why secureEntries visits each entry itself.
std::string apply(const Handle& h, const wchar_t* sddl, const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return errorText("cannot build the access list for", toUtf8(path), ::GetLastError());
  }
  const BOOL ok = ::SetKernelObjectSecurity(
      h.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd);
  // Saved at once, because LocalFree may change the last error.
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  return ok ? "" : errorText("cannot take over", toUtf8(path), err);
}

// Removing a junction or symbolic link removes the link, not what it names.
std::string removeLink(const std::wstring& path, DWORD attributes) {
  // A link to a folder is itself a directory entry and needs RemoveDirectoryW; DeleteFileW would
  // refuse it.
  const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                          : ::DeleteFileW(path.c_str());
  return ok ? "" : errorText("cannot remove the link", toUtf8(path), ::GetLastError());
}

// NAME.untrusted, or NAME.untrusted.2 and on beside an earlier one: nothing
// is overwritten.
std::string setAside(const std::wstring& path, std::wstring& aside) {
  for (int n = 1; n < 100; ++n) {
    aside = path + L".untrusted" + (n == 1 ? L"" : L"." + std::to_wstring(n));
    // Without the replace flag the move fails if the target exists, and the next number is tried,
    // up to .untrusted.99. Any other error ends the loop and is reported.
    if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) return "";
    if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return errorText("cannot set aside", toUtf8(path), ::GetLastError());
}

std::string stopAt(const std::wstring& path, const std::string& who) {
  return "cannot take over " + toUtf8(path) + ": " + who +
         "; left as it was: run the installation again once the PC reaches its domain";
}

// dirWhoElse is what was found on the folder before it was secured; if it is not empty, everything
// inside counts as untrusted, however its own access list looks. The caller must have secured the
// folder already, so that others cannot add entries during the listing. top is true for the data
// folder alone.
std::string secureEntries(const std::wstring& dir, const std::string& dirWhoElse, bool top,
                          const std::function<void(const std::string&)>& say) {
  // The names first: the folder changes as entries are removed and renamed.
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return "";
    return errorText("cannot list", toUtf8(dir), ::GetLastError());
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);

  for (const std::wstring& name : names) {
    const std::wstring path = dir + L"\\" + name;
    Handle h = openEntry(path);
    if (!h) {
      // The entry has gone since the listing, so there is nothing to secure.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      return errorText("cannot open", toUtf8(path), ::GetLastError());
    }
    Entry e{name, attributesOf(h), top, dirWhoElse.empty(), "", false};
    e.whoElse = whoElseOf(h, &e.undecided);
    if (e.attributes == INVALID_FILE_ATTRIBUTES) {
      return errorText("cannot read the attributes of", toUtf8(path), ::GetLastError());
    }
    const Step step = decide(e);
    if (step == Step::RemoveLink) {
      // An entry opened with delete sharing may keep its name until the last handle closes, so
      // ours is closed before the link is removed.
      h.reset();
      if (auto err = removeLink(path, e.attributes); !err.empty()) return err;
      say("removed the link " + toUtf8(path) + " (not followed)");
      continue;
    }
    // The entry's own finding comes first, then the folder's. It is passed down to subfolders, so
    // distrust reaches the whole tree below.
    const std::string who = e.whoElse.empty() ? dirWhoElse : e.whoElse;
    // Not secured either: that would make it look trusted to the next run.
    if (step == Step::Stop) return stopAt(path, who);
    const bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Done before descending and before setting aside: others can then no longer alter a
    // subfolder's content, and the file put aside keeps the restricted access.
    if (auto err = apply(h, folder ? kInnerFolderSddl : kInnerFileSddl, path); !err.empty()) {
      return err;
    }
    if (folder) {
      if (auto err = secureEntries(path, who, false, say); !err.empty()) return err;
    }
    if (step == Step::SetAside) {
      h.reset();
      std::wstring aside;
      if (auto err = setAside(path, aside); !err.empty()) return err;
      say(toUtf8(path) + " could be changed by others (" + who + "): set aside as " +
          toUtf8(aside) + ", not used");
    }
  }
  return "";
}

}  // namespace

// A link is removed whatever its name. Otherwise only the agent's own files directly in the data
// folder get special treatment, and only when they or the folder were open to others. Stop needs a
// trusted folder: there the undecided account alone settles the matter. If the folder was open to
// others, the file is untrusted in any case, so it is set aside without waiting. The rest is
// secured in place.
Step decide(const Entry& e) {
  if (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Step::RemoveLink;
  const bool trusted = e.parentTrusted && e.whoElse.empty();
  if (e.inDataFolder && !trusted && agentReads(e.name)) {
    return e.parentTrusted && e.undecided ? Step::Stop : Step::SetAside;
  }
  return Step::Secure;
}

// The same check for a descriptor given as text. One that cannot be parsed yields a non-empty
// answer and so does not pass as restricted.
std::string whoElseMayChange(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return "its descriptor cannot be read";
  }
  std::string who = platform::win::whoElseMayChange(sd);
  ::LocalFree(sd);
  return who;
}

std::string secureDataFolder(const std::wstring& dir,
                             const std::function<void(const std::string&)>& say) {
  // Must come first, since the opens below may depend on these privileges.
  enablePrivileges();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return errorText("cannot build the access list for", toUtf8(dir), ::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Made with its descriptor, it was never anyone else's.
  if (!::CreateDirectoryW(dir.c_str(), &sa) && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    Handle old = openEntry(dir);
    const DWORD attributes = old ? attributesOf(old) : 0;
    if (old && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // The handle is closed first so that the link's name is free for the new folder.
      old.reset();
      if (auto e = removeLink(dir, attributes); !e.empty()) {
        ::LocalFree(sd);
        return e;
      }
      say("removed the link " + toUtf8(dir) + " (not followed)");
      ::CreateDirectoryW(dir.c_str(), &sa);
    }
  }
  ::LocalFree(sd);
  // Opened again on each path, new folder or old, so all outcomes go through the same checks. If
  // the folder could not be made, the open fails and is reported here.
  Handle h = openEntry(dir);
  if (!h) return errorText("cannot create", toUtf8(dir), ::GetLastError());
  const DWORD attributes = attributesOf(h);
  // Refuses a file of that name, or a link that has appeared in the meantime. The checks and the
  // change below use the same handle.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return toUtf8(dir) + " is not a plain folder";
  }
  bool undecided = false;
  const std::string who = whoElseOf(h, &undecided);
  // Taking it over would hide that someone else may have written in it.
  if (undecided) return stopAt(dir, who);
  if (auto e = apply(h, kDataFolderSddl, dir); !e.empty()) return e;
  // Passes on the finding made before the takeover; reading the folder again now would show only
  // the new access list.
  return secureEntries(dir, who, true, say);
}

}  // namespace vdpc::setup
