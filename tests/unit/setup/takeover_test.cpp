// The data folder taken over from whoever made it first. Wine keeps no owners
// and maps access lists to file modes, so the decisions are tested on the
// descriptors' SDDL and the walk on what Wine shows: who may change each entry.
#include "takeover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/admin_only.h"
#include "windows/helpers.h"

namespace vdpc::setup {
namespace {

using platform::readFile;
using platform::writeFileAtomicOwnerOnly;
using platform::test::exists;
using platform::test::letEveryoneChange;
using platform::test::ScratchDir;

TEST(Takeover, EndsWithSystemAndAdministratorsAloneOwnedByAdministrators) {
  for (const wchar_t* sddl : {kDataFolderSddl, kInnerFolderSddl, kInnerFileSddl}) {
    EXPECT_EQ(whoElseMayChange(sddl), "") << platform::win::toUtf8(sddl);
  }
  // Nothing of ProgramData's reaches the folder; all below it inherits the folder's.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(sd);
}

TEST(Takeover, LinksAreRemovedAndConfigurationOthersCouldChangeIsSetAside) {
  const DWORD file = FILE_ATTRIBUTE_ARCHIVE, folder = FILE_ATTRIBUTE_DIRECTORY;
  const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT;
  const wchar_t* mine = L"O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";
  const wchar_t* usersOwn = L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  const wchar_t* usersWrite = L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x2;;;BU)";
  struct Case {
    const wchar_t* name;
    DWORD attributes;
    bool inDataFolder, parentTrusted;
    const wchar_t* sddl;
    Step step;
  };
  for (const Case& c : std::vector<Case>{
           {L"config.yaml", file, true, true, mine, Step::Secure},
           {L"config.yaml", file, true, true, usersOwn, Step::SetAside},
           {L"CONFIG.YAML", file, true, true, usersWrite, Step::SetAside},
           {L"device.json", file, true, true, usersWrite, Step::SetAside},
           {L"device.json", file, true, false, mine, Step::SetAside},  // in a folder users owned
           {L"config.yaml", folder, true, true, usersOwn, Step::SetAside},
           // What the agent does not read as configuration keeps its place.
           {L"vellicore-dpc.log", file, false, false, usersOwn, Step::Secure},
           {L"logs", folder, true, true, usersWrite, Step::Secure},
           {L"config.yaml", file, false, true, usersOwn, Step::Secure},
           // A junction or symbolic link, however it is protected, is never followed.
           {L"logs", folder | link, true, true, mine, Step::RemoveLink},
           {L"config.yaml", file | link, true, true, mine, Step::RemoveLink},
           {L"x", file | link, false, false, usersOwn, Step::RemoveLink},
       }) {
    const Entry e{c.name, c.attributes, c.inDataFolder, c.parentTrusted, whoElseMayChange(c.sddl),
                  false};
    EXPECT_EQ(decide(e), c.step) << platform::win::toUtf8(c.name) << " "
                                 << platform::win::toUtf8(c.sddl);
  }
}

TEST(Takeover, ConfigurationOfAnAccountThatCannotBeLookedUpStopsTheTakeover) {
  // Set aside would unenroll a PC its domain administrator enrolled while the
  // domain is out of reach; kept, a stranger's file would be trusted.
  const std::string unsure = "whether CORP\\alice, who may change it, is an administrator ...";
  struct Case {
    const wchar_t* name;
    DWORD attributes;
    bool inDataFolder, parentTrusted;
    Step step;
  };
  for (const Case& c : std::vector<Case>{
           {L"device.json", FILE_ATTRIBUTE_ARCHIVE, true, true, Step::Stop},
           {L"config.yaml", FILE_ATTRIBUTE_ARCHIVE, true, true, Step::Stop},
           // A folder others could change condemns it whatever the account is.
           {L"device.json", FILE_ATTRIBUTE_ARCHIVE, true, false, Step::SetAside},
           {L"vellicore-dpc.log", FILE_ATTRIBUTE_ARCHIVE, true, true, Step::Secure},
           {L"device.json", FILE_ATTRIBUTE_ARCHIVE, false, true, Step::Secure},
           {L"device.json", FILE_ATTRIBUTE_REPARSE_POINT, true, true, Step::RemoveLink},
       }) {
    const Entry e{c.name, c.attributes, c.inDataFolder, c.parentTrusted, unsure, true};
    EXPECT_EQ(decide(e), c.step) << platform::win::toUtf8(c.name) << " " << c.parentTrusted;
  }
}

class TakeoverRun : public ::testing::Test {
 protected:
  std::string run() {
    said_.clear();
    return secureDataFolder(platform::win::toWide(data_),
                            [this](const std::string& s) { said_.push_back(s); });
  }
  std::string path(const std::string& name) const { return data_ + "\\" + name; }
  std::string who(const std::string& name) const {
    return platform::win::whoElseMayChangePath(path(name));
  }

  ScratchDir scratch_;
  const std::string data_ = scratch_ / "Vellicore";
  std::vector<std::string> said_;
};

TEST_F(TakeoverRun, AFolderAUserPreparedIsTakenOverAndItsConfigurationSetAside) {
  ASSERT_TRUE(CreateDirectoryW(platform::win::toWide(data_).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(platform::win::toWide(path("logs")).c_str(), nullptr));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("config.yaml"), "api_url: http://planted\n"));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("device.json"), "{\"device_id\": \"mine\"}"));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("logs\\vellicore-dpc.log"), "line\n"));
  // Users may change the planted file and the log folder.
  ASSERT_TRUE(letEveryoneChange(path("config.yaml")));
  ASSERT_TRUE(letEveryoneChange(path("logs")));
  ASSERT_NE(who("config.yaml"), "");

  ASSERT_EQ(run(), "");
  EXPECT_FALSE(exists(path("config.yaml")));
  EXPECT_EQ(readFile(path("config.yaml.untrusted")).value_or("?"), "api_url: http://planted\n");
  EXPECT_EQ(readFile(path("device.json")).value_or("?"), "{\"device_id\": \"mine\"}");
  EXPECT_EQ(readFile(path("logs\\vellicore-dpc.log")).value_or("?"), "line\n");
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], path("config.yaml") +
                          " could be changed by others (Everyone may change it): set aside as " +
                          path("config.yaml.untrusted") + ", not used");
  for (const char* name :
       {"", "config.yaml.untrusted", "device.json", "logs", "logs\\vellicore-dpc.log"}) {
    EXPECT_EQ(who(name), "") << name;
  }

  // Planted again: the earlier one set aside stays as it was.
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("config.yaml"), "api_url: http://again\n"));
  ASSERT_TRUE(letEveryoneChange(path("config.yaml")));
  ASSERT_EQ(run(), "");
  EXPECT_EQ(readFile(path("config.yaml.untrusted")).value_or("?"), "api_url: http://planted\n");
  EXPECT_EQ(readFile(path("config.yaml.untrusted.2")).value_or("?"), "api_url: http://again\n");
  EXPECT_FALSE(exists(path("config.yaml")));
}

TEST_F(TakeoverRun, AFolderOthersCouldChangeTakesItsFilesWithIt) {
  ASSERT_TRUE(CreateDirectoryW(platform::win::toWide(data_).c_str(), nullptr));
  ASSERT_TRUE(letEveryoneChange(data_));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("device.json"), "{}"));
  ASSERT_EQ(who("device.json"), "") << "the file alone looks safe";
  ASSERT_EQ(run(), "");
  EXPECT_FALSE(exists(path("device.json")));
  EXPECT_TRUE(exists(path("device.json.untrusted")));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("(Everyone may change it)"), std::string::npos) << said_[0];
  EXPECT_EQ(who(""), "");
}

TEST_F(TakeoverRun, TheInstallersOwnFolderIsKeptAsItIs) {
  // Made by an earlier installation, enrolled by an administrator.
  ASSERT_EQ(run(), "");
  EXPECT_EQ(who(""), "");
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("config.yaml"), "api_url: http://admin\n"));
  ASSERT_TRUE(writeFileAtomicOwnerOnly(path("device.json"), "{}"));
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(said_.empty()) << said_[0];
  EXPECT_EQ(readFile(path("config.yaml")).value_or("?"), "api_url: http://admin\n");
  EXPECT_TRUE(exists(path("device.json")));
}

}  // namespace
}  // namespace vdpc::setup
