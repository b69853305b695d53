#include <vector>

#include "inventory/inventory.h"
#include "inventory/queries.h"
#include "support/json.h"
#include "support/text.h"

namespace vdpc::inventory {
namespace {

namespace json = support::json;

constexpr int64_t kGiB = 1073741824;

struct DiskReply {
  std::string DeviceID;
  int64_t Size = 0;
  int64_t FreeSpace = 0;
};

json::Fields bindDisk(DiskReply& d) {
  json::Fields f;
  f.text("DeviceID", d.DeviceID).integer("Size", d.Size).integer("FreeSpace", d.FreeSpace);
  return f;
}

// A list of disks, or one disk where the system printed a single object.
std::vector<DiskReply> readDisks(const std::string& out) {
  std::vector<DiskReply> list;
  json::Errors errs;
  auto v = json::parse(out);
  if (v) json::readRecords(*v, list, errs, "disks", bindDisk);
  if (!v || !errs.ok()) {
    DiskReply one;
    if (json::decode(out, bindDisk(one))) list = {one};
  }
  return list;
}

}  // namespace

support::Result<Inventory> Collect() {
  Inventory inv;
  inv.CollectedAt = std::chrono::system_clock::now();

  if (auto out = psJSON("Get-CimInstance Win32_OperatingSystem | Select-Object Caption, Version, "
                        "BuildNumber")) {
    std::string caption, version, build;
    json::Fields f;
    f.text("Caption", caption).text("Version", version).text("BuildNumber", build);
    (void)json::decode(*out, f);
    inv.OSVersion = std::string(support::trimSpace(caption));
    inv.OSBuild = version + "." + build;
  }

  if (auto out = psJSON("Get-CimInstance Win32_ComputerSystem | Select-Object Name, Domain, "
                        "TotalPhysicalMemory")) {
    int64_t memory = 0;
    json::Fields f;
    f.text("Name", inv.Hostname).text("Domain", inv.Domain).integer("TotalPhysicalMemory", memory);
    (void)json::decode(*out, f);
    inv.RAMGB = memory / kGiB;
  }

  if (auto out = psJSON("Get-CimInstance Win32_Processor | Select-Object -First 1 Name")) {
    std::string name;
    json::Fields f;
    f.text("Name", name);
    (void)json::decode(*out, f);
    inv.CPUModel = std::string(support::trimSpace(name));
  }

  if (auto out = psJSON("Get-CimInstance Win32_LogicalDisk -Filter \"DriveType=3\" | "
                        "Select-Object DeviceID, Size, FreeSpace")) {
    for (const DiskReply& d : readDisks(*out)) {
      std::string bitLocker = queryBitLocker(d.DeviceID);
      inv.Disks.push_back(Disk{.DriveLetter = d.DeviceID,
                               .SizeGB = d.Size / kGiB,
                               .FreeGB = d.FreeSpace / kGiB,
                               .BitLocker = std::move(bitLocker)});
    }
  }

  inv.Defender = collectDefender();
  inv.Firewall = collectFirewall();
  inv.UpdatesPending = countPendingUpdates();
  return inv;
}

std::pair<std::string, std::string> OSReleaseAndKernel() {
  auto inv = Collect();
  if (!inv) return {};
  return {inv->OSVersion, inv->OSBuild};
}

}  // namespace vdpc::inventory
