#include <limits>
#include <vector>

#include "inventory/queries.h"
#include "support/json.h"
#include "support/text.h"

namespace vdpc::inventory {

namespace json = support::json;

std::string queryBitLocker(const Host& host, const std::string& mountPoint) {
  // The mount point comes from the PC's own disk list, never from outside.
  auto out = psPlain(
      host, "try { $v = Get-BitLockerVolume -MountPoint '" + mountPoint +
                "' -ErrorAction Stop; $v.ProtectionStatus.ToString() } catch { 'Unknown' }");
  if (out && (*out == "On" || *out == "Off")) return *out;
  return "Unknown";
}

DefenderStatus collectDefender(const Host& host) {
  auto out =
      psJSON(host,
             "Get-MpPreference | Select-Object DisableRealtimeMonitoring; Get-MpComputerStatus | "
             "Select-Object AntivirusEnabled, NISEnabled, AntispywareSignatureAge");
  if (!out) return {};
  bool disableRealtime = false, antivirus = false, nis = false;
  int64_t signatureAge = 0;
  json::Fields f;
  f.boolean("DisableRealtimeMonitoring", disableRealtime)
      .boolean("AntivirusEnabled", antivirus)
      .boolean("NISEnabled", nis)
      .integer("AntispywareSignatureAge", signatureAge);
  (void)json::decode(*out, f);  // what could be read counts
  return DefenderStatus{.Enabled = antivirus,
                        .RealtimeOn = !disableRealtime,
                        .SignatureAge = signatureAge < 8 ? "OK" : "outdated"};
}

FirewallStatus collectFirewall(const Host& host) {
  auto out = psJSON(host, "Get-NetFirewallProfile | Select-Object Name, Enabled");
  FirewallStatus fw;
  if (!out) return fw;
  struct Profile {
    std::string Name;
    bool Enabled = false;
  };
  std::vector<Profile> profiles;
  if (auto v = json::parse(*out)) {
    json::Errors ignored;
    json::readRecords(*v, profiles, ignored, "profiles", [](Profile& p) {
      json::Fields f;
      f.text("Name", p.Name).boolean("Enabled", p.Enabled);
      return f;
    });
  }
  for (const Profile& p : profiles) {
    std::string name = support::toLowerForCompare(p.Name);
    if (name == "domain") {
      fw.Domain = p.Enabled;
    } else if (name == "private") {
      fw.Private = p.Enabled;
    } else if (name == "public") {
      fw.Public = p.Enabled;
    }
  }
  return fw;
}

int64_t countPendingUpdates(const Host& host) {
  auto out = psPlain(host,
                     "(New-Object -ComObject Microsoft.Update.Session).CreateUpdateSearcher()"
                     ".Search(\"IsInstalled=0\").Updates.Count");
  if (!out) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < out->size();) {
    auto r = support::decodeRune(*out, i);
    i += r.size;
    if (r.rune < '0' || r.rune > '9') continue;
    int digit = static_cast<int>(r.rune - '0');
    // No PC has that many updates: a count beyond int64 cannot be trusted.
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace vdpc::inventory
