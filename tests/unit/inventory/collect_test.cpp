#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "fake_host.h"
#include "inventory/inventory.h"
#include "inventory/queries.h"

namespace vdpc::inventory {
namespace {

using testing::FakeHost;
using testing::fixtureSet;
using namespace std::chrono_literals;

const std::string kSuffix = " | ConvertTo-Json -Compress -Depth 4";
const std::string kOS =
    "Get-CimInstance Win32_OperatingSystem | Select-Object Caption, Version, BuildNumber" + kSuffix;
const std::string kComputer =
    "Get-CimInstance Win32_ComputerSystem | Select-Object Name, Domain, TotalPhysicalMemory" +
    kSuffix;
const std::string kCPU = "Get-CimInstance Win32_Processor | Select-Object -First 1 Name" + kSuffix;
const std::string kDisks =
    "Get-CimInstance Win32_LogicalDisk -Filter \"DriveType=3\" | Select-Object DeviceID, Size, "
    "FreeSpace" +
    kSuffix;
const std::string kDefender =
    "Get-MpPreference | Select-Object DisableRealtimeMonitoring; Get-MpComputerStatus | "
    "Select-Object AntivirusEnabled, NISEnabled, AntispywareSignatureAge" +
    kSuffix;
const std::string kFirewall = "Get-NetFirewallProfile | Select-Object Name, Enabled" + kSuffix;
const std::string kUpdates =
    "(New-Object -ComObject "
    "Microsoft.Update.Session).CreateUpdateSearcher().Search(\"IsInstalled=0\")"
    ".Updates.Count";

std::string bitLocker(const std::string& mount) {
  return "try { $v = Get-BitLockerVolume -MountPoint '" + mount +
         "' -ErrorAction Stop; $v.ProtectionStatus.ToString() } catch { 'Unknown' }";
}

// Everything of an Inventory but the time, on one line, for table comparisons.
std::string describe(const Inventory& inv) {
  std::ostringstream o;
  o << "host=" << inv.Hostname << "|os=" << inv.OSVersion << "|build=" << inv.OSBuild
    << "|domain=" << inv.Domain << "|cpu=" << inv.CPUModel << "|ram=" << inv.RAMGB << "|disks=";
  for (const Disk& d : inv.Disks) {
    o << "[" << d.DriveLetter << " " << d.SizeGB << " " << d.FreeGB << " " << d.BitLocker << "]";
  }
  o << "|defender=" << inv.Defender.Enabled << inv.Defender.RealtimeOn << " "
    << inv.Defender.SignatureAge << "|firewall=" << inv.Firewall.Domain << inv.Firewall.Private
    << inv.Firewall.Public << "|updates=" << inv.UpdatesPending;
  return o.str();
}

const std::string kAllFailed =
    "host=|os=|build=|domain=|cpu=|ram=0|disks=|defender=00 |firewall=000|updates=-1";

TEST(Collect, TypicalPCInOrderWithExactArguments) {
  FakeHost host(fixtureSet("typical-pc"));
  auto before = std::chrono::system_clock::now();
  auto inv = Collect();
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(inv);
  EXPECT_EQ(describe(*inv),
            "host=DESKTOP-7H3K2QF|os=Microsoft Windows 11 Pro|build=10.0.22631.22631"
            "|domain=WORKGROUP|cpu=13th Gen Intel(R) Core(TM) i7-13700|ram=31"
            "|disks=[C: 952 384 On][D: 1862 1400 Off][E: 465 100 Off]"
            "|defender=11 OK|firewall=111|updates=3");
  EXPECT_GE(inv->CollectedAt, before);
  EXPECT_LE(inv->CollectedAt, after);

  std::vector<std::string> want = {
      kOS,       kComputer, kCPU,    kDisks, bitLocker("C:"), bitLocker("D:"), bitLocker("E:"),
      kDefender, kFirewall, kUpdates};
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].tool, "powershell.exe");
    EXPECT_EQ(calls[i].argv,
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", want[i]}))
        << "call " << i;
    EXPECT_EQ(calls[i].stdinText, "");
  }
}

TEST(Collect, WithoutPowerShellEverythingFailsButTheCollectionSucceeds) {
  FakeHost host(fixtureSet("typical-pc"), /*withPowerShell=*/false);
  auto inv = Collect();
  ASSERT_TRUE(inv);
  EXPECT_EQ(describe(*inv), kAllFailed);
  EXPECT_EQ(OSReleaseAndKernel(), (std::pair<std::string, std::string>{"", ""}));
  auto snap = CollectSnapshot(support::background(), true);
  ASSERT_TRUE(snap);
  EXPECT_EQ(encodeSnapshot(*snap),
            R"({"arch":"amd64","kernel":"","hostname":"","distro":"windows","distro_version":"",)"
            R"("distro_name":"","package_manager":"msi","package_count":-1})");
}

TEST(Collect, FailureShapesOfTheFixtureSets) {
  struct Case {
    std::string set;
    std::string want;
    size_t calls;
  };
  const Case cases[] = {
      {"nonzero-exit", kAllFailed, 7},
      {"empty-output",
       "host=|os=|build=.|domain=|cpu=|ram=0|disks=|defender=01 OK|firewall=000|updates=0", 7},
      // "At line:1 char:1" holds the only digits.
      {"garbage",
       "host=|os=|build=.|domain=|cpu=|ram=0|disks=|defender=01 OK|firewall=000|updates=11", 7},
      {"partial-json",
       "host=|os=|build=.|domain=|cpu=|ram=0|disks=|defender=01 OK|firewall=000|updates=1", 7},
      {"wrong-types",
       "host=DESKTOP-7H3K2QF|os=|build=10.0.22631.|domain=|cpu=|ram=0"
       "|disks=[C: 0 384 Unknown][D: 1862 0 Unknown]|defender=01 OK|firewall=001|updates=30",
       9},
      {"single-objects",
       "host=DESKTOP-7H3K2QF|os=Microsoft Windows 11 Pro|build=10.0.22631.22631"
       "|domain=WORKGROUP|cpu=13th Gen Intel(R) Core(TM) i7-13700|ram=31"
       "|disks=[C: 952 384 On]|defender=11 OK|firewall=000|updates=3",
       8},
      {"invalid-utf8",
       "host=PC-\uFFFD(-\uFFFDT\uFFFD|os=Microsoft Windows 11 Professionnel \uFFFD\uFFFD"
       "|build=10.0.22631.22631|domain=WORKGROUP|cpu=\uFFFD\uFFFDCPU|ram=16"
       "|disks=[C\uFFFD 1 0 Unknown]|defender=11 OK|firewall=001|updates=12",
       8},
  };
  for (const Case& c : cases) {
    FakeHost host(fixtureSet(c.set));
    auto inv = Collect();
    ASSERT_TRUE(inv) << c.set;
    EXPECT_EQ(describe(*inv), c.want) << c.set;
    EXPECT_EQ(host.calls().size(), c.calls) << c.set;
  }
}

TEST(Collect, HungQueriesAreCutOffAndCountAsFailed) {
  FakeHost host(fixtureSet("hang"));
  Host bounded;
  bounded.queryTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto inv = Collect(bounded);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(inv);
  EXPECT_EQ(describe(*inv), kAllFailed);
  EXPECT_EQ(host.calls().size(), 7u);  // every query started, none answered
  EXPECT_LT(took, 25s);                // seven fake queries sleep 30 s each
}

TEST(Collect, SystemFactsEdgeCases) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;  // others fail with exit 1
    std::string want;
  };
  const std::string rest = "|disks=|defender=00 |firewall=000|updates=-1";
  const Case cases[] = {
      {"os prints nothing", {{"os", ""}}, "host=|os=|build=.|domain=|cpu=|ram=0" + rest},
      {"version kept whole, caption trimmed, host name not",
       {{"os",
         "{\"Caption\":\" \\tMicrosoft Windows 11 Pro \\r\\n\",\"Version\":\"10.0.22631.1\","
         "\"BuildNumber\":\"1\"}"},
        {"computer",
         R"({"Name":" MY PC ","Domain":" corp.example ","TotalPhysicalMemory":17179869184})"},
        {"cpu", "{\"Name\":\"  AMD Ryzen 7 7700X 8-Core Processor\\u00a0\\r\\n\"}"}},
       "host= MY PC |os=Microsoft Windows 11 Pro|build=10.0.22631.1.1|domain= corp.example "
       "|cpu=AMD Ryzen 7 7700X 8-Core Processor|ram=16" +
           rest},
      {"keys in any letter case",
       {{"os", R"({"caption":"Windows","VERSION":"10","buildNUMBER":"7"})"},
        {"computer", R"({"name":"pc","DOMAIN":"d","totalphysicalmemory":1073741824})"}},
       "host=pc|os=Windows|build=10.7|domain=d|cpu=|ram=1" + rest},
      {"memory just below one GiB",
       {{"computer", R"({"TotalPhysicalMemory":1073741823})"}},
       "host=|os=|build=|domain=|cpu=|ram=0" + rest},
      {"memory with a fraction",
       {{"computer", R"({"Name":"pc","TotalPhysicalMemory":17179869184.0})"}},
       "host=pc|os=|build=|domain=|cpu=|ram=0" + rest},
      {"memory with an exponent",
       {{"computer", R"({"Name":"pc","TotalPhysicalMemory":1.6E10})"}},
       "host=pc|os=|build=|domain=|cpu=|ram=0" + rest},
      {"memory beyond int64",
       {{"computer", R"({"Name":"pc","TotalPhysicalMemory":9223372036854775808})"}},
       "host=pc|os=|build=|domain=|cpu=|ram=0" + rest},
  };
  for (const Case& c : cases) {
    FakeHost host("");
    for (const auto& [key, out] : c.answers) host.answer(key, out);
    auto inv = Collect();
    ASSERT_TRUE(inv) << c.name;
    EXPECT_EQ(describe(*inv), c.want) << c.name;
  }
}

TEST(Collect, DiskListShapes) {
  struct Case {
    std::string name;
    std::string out;
    int exitCode;
    std::string disks;
    std::vector<std::string> probed;
  };
  const Case cases[] = {
      {"one object instead of a list",
       R"({"DeviceID":"C:","Size":17179869184,"FreeSpace":0})",
       0,
       "[C: 16 0 On]",
       {"C:"}},
      {"one element with a string size stays, with size 0",
       R"([{"DeviceID":"C:","Size":1073741823,"FreeSpace":1073741824},)"
       R"({"DeviceID":"D:","Size":"2000381014016","FreeSpace":-1073741825}])",
       0,
       "[C: 0 1 On][D: 0 -1 Off]",
       {"C:", "D:"}},
      {"empty list", "[]", 0, "", {}},
      {"null", "null", 0, "", {}},
      {"nothing", "", 0, "", {}},
      {"one object with a wrong type is dropped", R"({"DeviceID":"C:","Size":"1"})", 0, "", {}},
      {"a list of something else", R"([1,"x"])", 0, "[ 0 0 Unknown][ 0 0 Unknown]", {"", ""}},
      {"query failed", R"([{"DeviceID":"C:"}])", 1, "", {}},
  };
  for (const Case& c : cases) {
    FakeHost host("");
    host.answer("disks", c.out, c.exitCode);
    host.answer("bitlocker-C", "On\r\n");
    host.answer("bitlocker-D", "Off\r\n");
    auto inv = Collect();
    ASSERT_TRUE(inv) << c.name;
    std::string disks;
    for (const Disk& d : inv->Disks) {
      disks += "[" + d.DriveLetter + " " + std::to_string(d.SizeGB) + " " +
               std::to_string(d.FreeGB) + " " + d.BitLocker + "]";
    }
    EXPECT_EQ(disks, c.disks) << c.name;
    std::vector<std::string> probed;
    for (const std::string& cmd : host.commands()) {
      if (cmd.find("Get-BitLockerVolume") == std::string::npos) continue;
      for (const char* mount : {"C:", "D:", ""}) {
        if (cmd == bitLocker(mount)) probed.push_back(mount);
      }
    }
    EXPECT_EQ(probed, c.probed) << c.name;
  }
}

TEST(CollectSnapshot, TypicalPCSnapshotIsTheSameWhateverTheArguments) {
  const std::string want =
      R"({"arch":"amd64","kernel":"10.0.22631.22631","hostname":"DESKTOP-7H3K2QF",)"
      R"("distro":"windows","distro_version":"10.0.22631.22631",)"
      R"("distro_name":"Microsoft Windows 11 Pro","package_manager":"msi","package_count":3})";
  FakeHost host(fixtureSet("typical-pc"));
  auto expired = support::withTimeout(support::background(), 0ms);
  auto canceled = support::withCancel(support::background());
  canceled.cancel();
  for (const support::Context* ctx : {&support::background(), &*expired, &*canceled}) {
    for (bool full : {true, false}) {
      auto snap = CollectSnapshot(*ctx, full);
      ASSERT_TRUE(snap);
      EXPECT_EQ(encodeSnapshot(*snap), want) << full;
    }
  }
  EXPECT_EQ(host.calls().size(), 6u * 10u);  // an ended context cut nothing short
  EXPECT_EQ(OSReleaseAndKernel(),
            (std::pair<std::string, std::string>{"Microsoft Windows 11 Pro", "10.0.22631.22631"}));
}

TEST(CollectSnapshot, EmptyOperatingSystemAnswer) {
  FakeHost host(fixtureSet("empty-output"));
  auto snap = CollectSnapshot(support::background(), false);
  ASSERT_TRUE(snap);
  EXPECT_EQ(encodeSnapshot(*snap),
            R"({"arch":"amd64","kernel":".","hostname":"","distro":"windows",)"
            R"("distro_version":".","distro_name":"","package_manager":"msi","package_count":0})");
}

}  // namespace
}  // namespace vdpc::inventory
