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

// Each step fills its fields from one query; a failed query leaves them empty,
// and what a reply could not give is left empty too.
void readOperatingSystem(const Host& host, Inventory& inv) {
  auto out = psJSON(host,
                    "Get-CimInstance Win32_OperatingSystem | Select-Object Caption, Version, "
                    "BuildNumber");
  if (!out) return;
  std::string caption, version, build;
  json::Fields f;
  f.text("Caption", caption).text("Version", version).text("BuildNumber", build);
  (void)json::decode(*out, f);
  inv.OSVersion = std::string(support::trimSpace(caption));
  inv.OSBuild = version + "." + build;
}

void readComputerSystem(const Host& host, Inventory& inv) {
  auto out = psJSON(host,
                    "Get-CimInstance Win32_ComputerSystem | Select-Object Name, Domain, "
                    "TotalPhysicalMemory");
  if (!out) return;
  int64_t memory = 0;
  json::Fields f;
  f.text("Name", inv.Hostname).text("Domain", inv.Domain).integer("TotalPhysicalMemory", memory);
  (void)json::decode(*out, f);
  inv.RAMGB = memory / kGiB;
}

void readProcessor(const Host& host, Inventory& inv) {
  auto out = psJSON(host, "Get-CimInstance Win32_Processor | Select-Object -First 1 Name");
  if (!out) return;
  std::string name;
  json::Fields f;
  f.text("Name", name);
  (void)json::decode(*out, f);
  inv.CPUModel = std::string(support::trimSpace(name));
}

// The fixed disks, each with its BitLocker state, probed in list order.
void readFixedDisks(const Host& host, Inventory& inv) {
  auto out = psJSON(host,
                    "Get-CimInstance Win32_LogicalDisk -Filter \"DriveType=3\" | "
                    "Select-Object DeviceID, Size, FreeSpace");
  if (!out) return;
  for (const DiskReply& d : readDisks(*out)) {
    std::string bitLocker = queryBitLocker(host, d.DeviceID);
    inv.Disks.push_back(Disk{.DriveLetter = d.DeviceID,
                             .SizeGB = d.Size / kGiB,
                             .FreeGB = d.FreeSpace / kGiB,
                             .BitLocker = std::move(bitLocker)});
  }
}

}  // namespace

support::Result<Inventory> Collect(const Host& host) {
  Inventory inv;
  inv.CollectedAt = std::chrono::system_clock::now();
  readOperatingSystem(host, inv);
  readComputerSystem(host, inv);
  readProcessor(host, inv);
  readFixedDisks(host, inv);
  inv.Defender = collectDefender(host);
  inv.Firewall = collectFirewall(host);
  inv.UpdatesPending = countPendingUpdates(host);
  return inv;
}

std::pair<std::string, std::string> OSReleaseAndKernel(const Host& host) {
  auto inv = Collect(host);
  if (!inv) return {};
  return {inv->OSVersion, inv->OSBuild};
}

}  // namespace vdpc::inventory
