#include "platform/windows/admin_only.h"

#include "platform/files.h"
#include "platform/windows/admin_membership.h"
#include "platform/windows/paths.h"
#include "platform/windows/win.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

namespace vdpc::platform {

namespace {

using win::Membership;
using win::toUtf8;
using win::toWide;

// What lets someone change a file or a folder's content, its access or its
// existence. For a folder, adding or deleting entries is the same bits.
constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                 FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                 GENERIC_WRITE | GENERIC_ALL;

support::Result<std::string> administratorsName() {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  wchar_t group[256], domain[256];
  DWORD groupLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) ||
      !::LookupAccountSidW(nullptr, admins, group, &groupLen, domain, &domainLen, &use)) {
    return support::fail(win::errorText("the Administrators group's name", "", ::GetLastError()));
  }
  return toUtf8(group);
}

// A direct member of the local Administrators group (by default the owner of
// what an administrator creates is that administrator's own account).
support::Result<bool> directMember(PSID sid) {
  auto group = administratorsName();
  if (!group) return support::fail(group.error());
  LOCALGROUP_MEMBERS_INFO_0* members = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS rc = ::NetLocalGroupGetMembers(nullptr, toWide(*group).c_str(), 0,
                                                      reinterpret_cast<BYTE**>(&members),
                                                      MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  if (rc != NERR_Success) {
    if (members != nullptr) ::NetApiBufferFree(members);
    return support::fail(win::errorText("the Administrators group's members", "", rc));
  }
  bool found = false;
  for (DWORD i = 0; i < read && !found; ++i) found = ::EqualSid(members[i].lgrmi0_sid, sid);
  ::NetApiBufferFree(members);
  return found;
}

// DOMAIN\name of a domain user; none for groups, well-known identities and
// this PC's own accounts, whose domain is the computer's name as of boot.
support::Result<std::optional<std::string>> userName(PSID sid) {
  wchar_t name[256], domain[256], computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD nameLen = 256, domainLen = 256, computerLen = MAX_COMPUTERNAME_LENGTH + 1;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    return support::fail(win::errorText("the account's name", "", ::GetLastError()));
  }
  if (use != SidTypeUser) return std::optional<std::string>();
  if (::GetComputerNameW(computer, &computerLen) && ::_wcsicmp(computer, domain) == 0) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(toUtf8(domain) + "\\" + toUtf8(name));
}

// With LG_INCLUDE_INDIRECT a domain user's global groups count, which needs
// the domain controller.
support::Result<std::vector<std::string>> localGroups(const std::string& user) {
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS rc = ::NetUserGetLocalGroups(
      nullptr, toWide(user).c_str(), 0, LG_INCLUDE_INDIRECT, reinterpret_cast<BYTE**>(&groups),
      MAX_PREFERRED_LENGTH, &read, &total);
  std::vector<std::string> out;
  for (DWORD i = 0; rc == NERR_Success && i < read; ++i)
    out.push_back(toUtf8(groups[i].lgrui0_name));
  if (groups != nullptr) ::NetApiBufferFree(groups);
  if (rc != NERR_Success) return support::fail(win::errorText("the local groups of", user, rc));
  return out;
}

Membership membershipOf(PSID sid) {
  return win::administratorsMembership({[sid] { return directMember(sid); },
                                        [sid] { return userName(sid); }, localGroups,
                                        administratorsName});
}

// This process's own account, when its token counts as an administrator's.
bool elevatedSelf(PSID sid) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  if (!::GetTokenInformation(token.get(), TokenUser, buf, size, &size) ||
      !::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid)) {
    return false;
  }
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof admins;
  BOOL member = FALSE;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize) &&
         ::CheckTokenMembership(nullptr, admins, &member) && member;
}

// The servicing account that owns the system's own folders; only SYSTEM and
// administrators can act as it.
bool trustedInstaller(PSID sid) {
  PSID ti = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &ti)) {
    return false;
  }
  const bool same = ::EqualSid(sid, ti);
  ::LocalFree(ti);
  return same;
}

Membership trusted(PSID sid) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) || trustedInstaller(sid) ||
      ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || elevatedSelf(sid)) {
    return {Membership::Member, ""};
  }
  return membershipOf(sid);
}

std::string nameOf(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    return domainLen > 0 ? toUtf8(domain) + "\\" + toUtf8(name) : toUtf8(name);
  }
  LPWSTR text = nullptr;
  std::string out = "an unknown account";
  if (::ConvertSidToStringSidW(sid, &text)) {
    out = toUtf8(text);
    ::LocalFree(text);
  }
  return out;
}

}  // namespace

namespace win {

std::string whoElseMayChange(PSECURITY_DESCRIPTOR sd, bool* undecided) {
  if (undecided != nullptr) *undecided = false;
  // An account that cannot be looked up is named with what failed; a
  // stranger found further on is the answer still.
  std::string unsure;
  auto stranger = [&](PSID sid, const char* does, std::string text) {
    const Membership m = trusted(sid);
    if (m.answer == Membership::Unknown && unsure.empty()) {
      unsure = "whether " + nameOf(sid) + ", who " + does +
               " it, is an administrator cannot be told now (" + m.why + ")";
    }
    return m.answer == Membership::NotMember ? text : std::string();
  };
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  if (owner == nullptr) return "it is owned by no one";
  if (auto who = stranger(owner, "owns", "it is owned by " + nameOf(owner)); !who.empty()) {
    return who;
  }
  if (!present || dacl == nullptr) return "it has no access list: everyone may change it";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    // Deny entries only narrow; inherit-only ones apply to children alone.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kChanges) == 0) continue;
    if (auto who = stranger(sid, "may change", nameOf(sid) + " may change it"); !who.empty()) {
      return who;
    }
  }
  if (undecided != nullptr) *undecided = !unsure.empty();
  return unsure;
}

std::string whoElseMayChangePath(const std::string& path, bool* undecided) {
  if (undecided != nullptr) *undecided = false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(win::toWidePath(path).c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::errorText("its access list cannot be read", "", rc);
  std::string who = whoElseMayChange(sd, undecided);
  ::LocalFree(sd);
  return who;
}

}  // namespace win

support::Status changeableByAdministratorsOnly(const std::string& path) {
  wchar_t full[MAX_PATH];
  DWORD n = ::GetFullPathNameW(win::toWidePath(path).c_str(), MAX_PATH, full, nullptr);
  const std::string file = n > 0 && n < MAX_PATH ? toUtf8(std::wstring_view(full, n)) : path;
  const std::string clean = win::cleanPath(file);
  const size_t sep = clean.find_last_of('\\');
  for (const std::string& p :
       {clean, sep == std::string::npos ? std::string() : clean.substr(0, sep)}) {
    if (p.empty()) continue;
    std::string who = win::whoElseMayChangePath(p);
    if (!who.empty()) return support::fail(p + ": " + who);
  }
  return {};
}

}  // namespace vdpc::platform
