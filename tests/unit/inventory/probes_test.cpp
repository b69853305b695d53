#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fake_host.h"
#include "inventory/queries.h"

namespace vdpc::inventory {
namespace {

using testing::FakeHost;
using namespace std::chrono_literals;

TEST(PsJSON, RunsTheQueryWithTheSuffixAndReturnsOutputUnchanged) {
  FakeHost host("");
  host.answer("os", " {\"a\":1}\r\n\xff");
  auto out = psJSON({}, "Get-CimInstance Win32_OperatingSystem");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, " {\"a\":1}\r\n\xff");
  ASSERT_EQ(host.calls().size(), 1u);
  EXPECT_EQ(host.calls()[0].argv,
            (std::vector<std::string>{
                "-NoProfile", "-NonInteractive", "-Command",
                "Get-CimInstance Win32_OperatingSystem | ConvertTo-Json -Compress -Depth 4"}));
}

TEST(PsJSON, Failures) {
  {
    FakeHost host("", /*withPowerShell=*/false);
    auto out = psJSON({}, "Get-CimInstance Win32_OperatingSystem");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("powershell.exe"), std::string::npos);
  }
  {
    FakeHost host("");
    host.answer("os", R"({"Caption":"dropped"})", 1);
    EXPECT_FALSE(psJSON({}, "Get-CimInstance Win32_OperatingSystem"));
  }
  {
    FakeHost host("");
    host.answer("os", "");
    auto out = psJSON({}, "Get-CimInstance Win32_OperatingSystem");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "");
  }
  {
    // Far beyond any real answer: refused rather than held in memory.
    FakeHost host("");
    host.answer("os", std::string(kMaxQueryOutput + 1, ' '));
    EXPECT_FALSE(psJSON({}, "Get-CimInstance Win32_OperatingSystem"));
    host.answer("os", std::string(kMaxQueryOutput, ' '));
    auto out = psJSON({}, "Get-CimInstance Win32_OperatingSystem");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), kMaxQueryOutput);
  }
  {
    FakeHost host(testing::fixtureSet("hang"));
    Host bounded;
    bounded.queryTimeout = 200ms;
    auto out = psJSON(bounded, "Get-CimInstance Win32_OperatingSystem");
    EXPECT_FALSE(out);
  }
}

TEST(Probes, BitLocker) {
  struct Case {
    std::string out;
    int exitCode;
    std::string want;
  };
  const Case cases[] = {
      {"On\r\n", 0, "On"},         {"Off", 0, "Off"},     {" \tOff \r\n", 0, "Off"},
      {"on", 0, "Unknown"},        {"OFF", 0, "Unknown"}, {"Unknown\r\n", 0, "Unknown"},
      {"On\r\nOff", 0, "Unknown"}, {"", 0, "Unknown"},    {"On", 1, "Unknown"},
      {"On\xff", 0, "Unknown"},
  };
  for (const Case& c : cases) {
    FakeHost host("");
    host.answer("bitlocker-C", c.out, c.exitCode);
    EXPECT_EQ(queryBitLocker({}, "C:"), c.want) << c.out << " exit " << c.exitCode;
    ASSERT_EQ(host.commands().size(), 1u);
    EXPECT_EQ(host.commands()[0],
              "try { $v = Get-BitLockerVolume -MountPoint 'C:' -ErrorAction Stop; "
              "$v.ProtectionStatus.ToString() } catch { 'Unknown' }");
  }
}

TEST(Probes, Defender) {
  struct Case {
    std::string out;
    int exitCode;
    std::string want;  // Enabled RealtimeOn SignatureAge
  };
  const Case cases[] = {
      {R"({"AntivirusEnabled":true,"DisableRealtimeMonitoring":false,"AntispywareSignatureAge":7})",
       0, "11 OK"},
      {R"({"AntivirusEnabled":true,"DisableRealtimeMonitoring":false,"AntispywareSignatureAge":8})",
       0, "11 outdated"},
      {R"({"AntivirusEnabled":true,"AntispywareSignatureAge":-1})", 0, "11 OK"},
      {R"({"antivirusenabled":true,"DISABLEREALTIMEMONITORING":true,"antispywareSignatureAge":90})",
       0, "10 outdated"},
      // What could be read counts; the fraction, exponent and overflow leave 0.
      {R"({"AntivirusEnabled":true,"AntispywareSignatureAge":9.5})", 0, "11 OK"},
      {R"({"AntivirusEnabled":true,"AntispywareSignatureAge":1e3})", 0, "11 OK"},
      {R"({"AntivirusEnabled":true,"AntispywareSignatureAge":9223372036854775808})", 0, "11 OK"},
      {R"({"AntivirusEnabled":"True","DisableRealtimeMonitoring":1})", 0, "01 OK"},
      // Anything but one JSON object reads as nothing.
      {"\r\nDisableRealtimeMonitoring\r\n-------------------------\r\n                    False"
       "\r\n\r\n{\"AntivirusEnabled\":true,\"AntispywareSignatureAge\":30}",
       0, "01 OK"},
      {R"([{"DisableRealtimeMonitoring":true},{"AntivirusEnabled":true}])", 0, "01 OK"},
      {"", 0, "01 OK"},
      {R"({"AntivirusEnabled":true})", 1, "00 "},
  };
  for (const Case& c : cases) {
    FakeHost host("");
    host.answer("defender", c.out, c.exitCode);
    DefenderStatus d = collectDefender({});
    std::string got =
        std::to_string(d.Enabled) + std::to_string(d.RealtimeOn) + " " + d.SignatureAge;
    EXPECT_EQ(got, c.want) << c.out;
  }
  FakeHost missing("", /*withPowerShell=*/false);
  DefenderStatus d = collectDefender({});
  EXPECT_FALSE(d.Enabled);
  EXPECT_FALSE(d.RealtimeOn);
  EXPECT_EQ(d.SignatureAge, "");
}

TEST(Probes, Firewall) {
  struct Case {
    std::string out;
    int exitCode;
    std::string want;  // Domain Private Public
  };
  const Case cases[] = {
      {R"([{"Name":"Domain","Enabled":false},{"Name":"Private","Enabled":false},)"
       R"({"Name":"Public","Enabled":true}])",
       0, "001"},
      {R"([{"Name":"DOMAIN","Enabled":true},{"Name":"private","Enabled":true},{"Name":"PuBlIc","Enabled":true}])",
       0, "111"},
      // Lower-casing is Unicode's: the dotted capital I lower-cases to i.
      {"[{\"Name\":\"PR\u0130VATE\",\"Enabled\":true}]", 0, "010"},
      {R"({"Name":"Public","Enabled":true})", 0, "000"},
      {R"([{"Name":"Domain","Enabled":1},{"Name":"Private","Enabled":"True"},{"Name":"Public","Enabled":true}])",
       0, "001"},
      {R"([{"Name":"Public","Enabled":true},{"Name":"public","Enabled":false}])", 0, "000"},
      {R"([{"Name":"Public","Enabled":false},{"Name":"public","Enabled":true}])", 0, "001"},
      {R"([{"Name":" Public","Enabled":true},{"Name":"Guest","Enabled":true},null,7])", 0, "000"},
      {R"([{"Name":"Public","Enabled":true}] trailing)", 0, "000"},
      {R"([{"Name":"Public","Enabled":true}])", 1, "000"},
  };
  for (const Case& c : cases) {
    FakeHost host("");
    host.answer("firewall", c.out, c.exitCode);
    FirewallStatus f = collectFirewall({});
    EXPECT_EQ(std::to_string(f.Domain) + std::to_string(f.Private) + std::to_string(f.Public),
              c.want)
        << c.out;
  }
}

TEST(Probes, PendingUpdates) {
  struct Case {
    std::string out;
    int exitCode;
    int64_t want;
  };
  const Case cases[] = {
      {"12\r\n", 0, 12},
      {"1 2", 0, 12},
      {"-5", 0, 5},
      {"3.0", 0, 30},
      {"", 0, 0},
      {"none", 0, 0},
      {"\xd9\xa3"
       "4\xff",
       0, 4},  // other scripts' digits and bad bytes are skipped
      {"9223372036854775807", 0, std::numeric_limits<int64_t>::max()},
      // More digits than int64 holds cannot be a real count.
      {"9223372036854775808", 0, -1},
      {"12", 1, -1},
  };
  for (const Case& c : cases) {
    FakeHost host("");
    host.answer("updates", c.out, c.exitCode);
    EXPECT_EQ(countPendingUpdates({}), c.want) << c.out;
  }
  FakeHost missing("", /*withPowerShell=*/false);
  EXPECT_EQ(countPendingUpdates({}), -1);
}

}  // namespace
}  // namespace vdpc::inventory
