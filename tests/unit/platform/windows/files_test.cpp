#include "platform/files.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/windows/admin_only.h"
#include "platform/windows/owner_only.h"

// After windows.h, which it needs.
#include <sddl.h>

namespace vdpc::platform {
namespace {

using win::toWide;

int countEntries(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(toWide(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") ++n;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return n;
}

TEST(DeviceStateWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  test::ScratchDir dir;
  std::string path = dir / "device.json";
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path, std::string(100000, 'a')));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path, "{\n  \"device_id\": \"d2\"\n}"));
  EXPECT_EQ(readFile(path).value_or("?"), "{\n  \"device_id\": \"d2\"\n}");
  EXPECT_EQ(countEntries(dir.path()), 1);
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path, ""));
  EXPECT_EQ(readFile(path).value_or("?"), "");
}

TEST(DeviceStateWrite, FailureLeavesThePreviousFileAndCreatesNothing) {
  test::ScratchDir dir;
  auto missingDir = writeFileAtomicOwnerOnly(dir / "none\\device.json", "x");
  ASSERT_FALSE(missingDir);
  EXPECT_NE(missingDir.error().text().find("device.json"), std::string::npos);
  EXPECT_FALSE(test::exists(dir / "none"));

  // A directory in the target's place cannot be replaced; the write fails cleanly.
  std::string path = dir / "device.json";
  ASSERT_TRUE(CreateDirectoryW(toWide(path).c_str(), nullptr));
  EXPECT_FALSE(writeFileAtomicOwnerOnly(path, "new"));
  EXPECT_EQ(countEntries(dir.path()), 1);

  // A previous file that another program holds open without delete sharing
  // (though it lets others write) cannot be replaced: it keeps its bytes.
  std::string held = dir / "held.json";
  ASSERT_TRUE(writeFileAtomicOwnerOnly(held, "{\"device_id\": \"previous\"}"));
  HANDLE h = CreateFileW(toWide(held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto st = writeFileAtomicOwnerOnly(held, "{\"device_id\": \"next\"}");
  CloseHandle(h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("rename " + held + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(readFile(held).value_or("?"), "{\"device_id\": \"previous\"}");
  EXPECT_EQ(countEntries(dir.path()), 2) << "temporary file left behind";
}

TEST(DeviceStateWrite, OwnerOnlyDescriptorIsAdministratorsOwnForAnAdministrator) {
  // Wine keeps no file security, so only the descriptor handed to CreateFileW
  // is checked here; that the saved file carries it (icacls shows the owner
  // and these entries, none inherited) needs a real Windows run.
  for (bool administrator : {true, false}) {
    auto d = win::OwnerOnlyDescriptor::makeFor(administrator);
    ASSERT_TRUE(d) << d.error().text();
    auto* sd = (*d)->attributes()->lpSecurityDescriptor;
    ASSERT_TRUE(IsValidSecurityDescriptor(sd));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    PSID owner = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    // Else the token's default owner: the account itself.
    if (administrator) {
      ASSERT_NE(owner, nullptr);
      EXPECT_TRUE(EqualSid(owner, (*d)->admins()));
    } else {
      EXPECT_EQ(owner, nullptr);
    }
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl != nullptr);
    std::vector<PSID> want{(*d)->system(), (*d)->admins()};
    if (!administrator && !EqualSid((*d)->user(), (*d)->system())) {
      want.insert(want.begin(), (*d)->user());
    }
    ASSERT_EQ(acl->AceCount, want.size()) << "administrator " << administrator;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(acl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(allowed->Header.AceFlags, 0) << "no inheritance flags";
      EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
      EXPECT_TRUE(EqualSid(&allowed->SidStart, want[i])) << "entry " << i;
    }
    // What the service accepts without looking anyone up.
    if (administrator) {
      EXPECT_EQ(win::whoElseMayChange(sd), "");
    }
  }
  // Wine: the account running the tests is an elevated administrator.
  auto d = win::OwnerOnlyDescriptor::make();
  ASSERT_TRUE(d) << d.error().text();
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(
      GetSecurityDescriptorOwner((*d)->attributes()->lpSecurityDescriptor, &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(EqualSid(owner, (*d)->admins()));
}

// What a descriptor written in SDDL lets others do.
std::string whoElse(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return "bad SDDL";
  }
  std::string who = win::whoElseMayChange(sd);
  LocalFree(sd);
  return who;
}

TEST(AdministratorsOnly, NoOneButSystemAndAdministratorsMayWriteDeleteRepermissionOrOwn) {
  struct Case {
    const wchar_t* sddl;
    const char* blamed;  // a part of the answer; nullptr: no one else
  };
  for (const auto& c : std::vector<Case>{
           {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", nullptr},
           // Reading, denying and entries for what gets created later change nothing.
           {L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;BU)(A;;FR;;;WD)(A;OICIIO;FA;;;CO)(D;;FA;;;BG)", nullptr},
           {L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;BU)", "Users may change it"},
           {L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", "Users may change it"},    // write / add a file
           {L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;BU)", "Users may change it"},    // append / add a folder
           {L"O:BAD:P(A;;FA;;;BA)(A;;0x40;;;AU)", "Authenticated Users"},   // delete an entry
           {L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;WD)", "Everyone may change it"},  // delete
           {L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;WD)", "Everyone may change it"},  // re-permission
           {L"O:BAD:P(A;;FA;;;BA)(A;;GA;;;BU)", "Users may change it"},
           {L"O:BUD:P(A;;FA;;;BA)", "it is owned by BUILTIN\\Users"},
           {L"O:BA", "no access list"},
       }) {
    const std::string who = whoElse(c.sddl);
    if (c.blamed == nullptr) {
      EXPECT_EQ(who, "") << win::toUtf8(c.sddl);
    } else {
      EXPECT_NE(who.find(c.blamed), std::string::npos) << win::toUtf8(c.sddl) << ": " << who;
    }
  }
}

TEST(AdministratorsOnly, TheAnswerNamesTheFileOrItsFolder) {
  test::ScratchDir dir;
  const std::string file = dir / "script-whitelist";
  ASSERT_TRUE(writeFileAtomicOwnerOnly(file, "prog\n"));
  // A file an administrator made: the agent may trust it (Wine: the account
  // running the tests is an administrator).
  auto st = changeableByAdministratorsOnly(file);
  EXPECT_TRUE(st) << st.error().text();
  auto missing = changeableByAdministratorsOnly(dir / "none\\script-whitelist");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind(dir / "none\\script-whitelist: ", 0), 0u)
      << missing.error().text();
}

TEST(ReadFile, ErrorNamesThePath) {
  test::ScratchDir dir;
  auto r = readFile(dir / "absent.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("open " + (dir / "absent.json") + ": ", 0), 0u)
      << r.error().text();
}

TEST(RemoveTree, RemovesNestedAndReadOnlyEntries) {
  test::ScratchDir dir;
  std::string root = dir / "Vellicore";
  ASSERT_TRUE(CreateDirectoryW(toWide(root).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(toWide(root + "\\sub").c_str(), nullptr));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(root + "\\device.json", "{}"));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(root + "\\sub\\ro.txt", "x"));
  ASSERT_TRUE(SetFileAttributesW(toWide(root + "\\sub\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  // Deeper than MAX_PATH: Windows needs the extended path form for it (Wine has
  // no such limit, so here this only shows deep trees go).
  std::wstring deep = L"\\\\?\\" + toWide(root);
  for (int i = 0; i < 12; ++i) {
    deep += L"\\" + std::wstring(30, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  ASSERT_GT(deep.size(), 360u);
  ASSERT_TRUE(writeFileAtomicOwnerOnly(dir / "sibling.txt", "keep"));
  removeTree(root + "\\");
  EXPECT_FALSE(test::exists(root));
  EXPECT_TRUE(test::exists(dir / "sibling.txt"));
  removeTree(root);  // gone already: nothing happens
  removeTree("");
}

}  // namespace
}  // namespace vdpc::platform
