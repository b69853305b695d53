#include "platform/windows/owner_only.h"

#include "platform/windows/win.h"

namespace vdpc::platform::win {

namespace {

support::Status wellKnown(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& out) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  out.assign(size, 0);
  if (!::CreateWellKnownSid(type, nullptr, out.data(), &size)) {
    return support::fail(errorText("CreateWellKnownSid", "", ::GetLastError()));
  }
  out.resize(size);
  return {};
}

support::Status processUser(std::vector<BYTE>& out) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return support::fail(errorText("OpenProcessToken", "", ::GetLastError()));
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return support::fail(errorText("GetTokenInformation", "", ::GetLastError()));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  DWORD len = ::GetLengthSid(sid);
  out.assign(len, 0);
  if (!::CopySid(len, out.data(), sid)) {
    return support::fail(errorText("CopySid", "", ::GetLastError()));
  }
  return {};
}

}  // namespace

support::Result<std::unique_ptr<OwnerOnlyDescriptor>> OwnerOnlyDescriptor::make() {
  std::vector<BYTE> admins;
  if (auto s = wellKnown(WinBuiltinAdministratorsSid, admins); !s) return support::fail(s.error());
  // Enabled in this token only when elevated (or SYSTEM).
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, admins.data(), &member)) {
    return support::fail(errorText("CheckTokenMembership", "", ::GetLastError()));
  }
  return makeFor(member != FALSE);
}

support::Result<std::unique_ptr<OwnerOnlyDescriptor>> OwnerOnlyDescriptor::makeFor(
    bool administrator) {
  auto d = std::make_unique<OwnerOnlyDescriptor>();
  if (auto s = processUser(d->user_); !s) return support::fail(s.error());
  if (auto s = wellKnown(WinLocalSystemSid, d->system_); !s) return support::fail(s.error());
  if (auto s = wellKnown(WinBuiltinAdministratorsSid, d->admins_); !s) {
    return support::fail(s.error());
  }
  // An administrator's file is the Administrators group's: the service then
  // trusts it without asking who that administrator is (one through a domain
  // group may not be looked up at boot).
  std::vector<PSID> sids{d->system(), d->admins()};
  if (!administrator) sids.insert(sids.begin(), d->user());
  DWORD size = sizeof(ACL);
  for (PSID sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  size = (size + sizeof(DWORD) - 1) & ~(sizeof(DWORD) - 1);
  d->acl_.assign(size, 0);
  auto* acl = reinterpret_cast<ACL*>(d->acl_.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) {
    return support::fail(errorText("InitializeAcl", "", ::GetLastError()));
  }
  for (size_t i = 0; i < sids.size(); ++i) {
    // Running as SYSTEM makes the account and SYSTEM one; one entry is enough.
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || ::EqualSid(sids[i], sids[j]);
    if (seen) continue;
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sids[i])) {
      return support::fail(errorText("AddAccessAllowedAce", "", ::GetLastError()));
    }
  }
  if (!::InitializeSecurityDescriptor(&d->sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&d->sd_, TRUE, acl, FALSE) ||
      (administrator && !::SetSecurityDescriptorOwner(&d->sd_, d->admins(), FALSE)) ||
      !::SetSecurityDescriptorControl(&d->sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return support::fail(errorText("security descriptor", "", ::GetLastError()));
  }
  d->sa_.nLength = sizeof d->sa_;
  d->sa_.lpSecurityDescriptor = &d->sd_;
  d->sa_.bInheritHandle = FALSE;
  return d;
}

}  // namespace vdpc::platform::win
