#include "inventory/inventory.h"

namespace vdpc::inventory {

support::Result<Snapshot> CollectSnapshot(const support::Context& /*ctx*/, bool /*full*/,
                                          const Host& host) {
  auto inv = Collect(host);
  if (!inv) return support::fail(inv.error());
  return Snapshot{.Arch = "amd64",
                  .Kernel = inv->OSBuild,
                  .Hostname = inv->Hostname,
                  .Distro = "windows",
                  .DistroVersion = inv->OSBuild,
                  .DistroName = inv->OSVersion,
                  .PackageManager = "msi",
                  .PackageCount = inv->UpdatesPending};
}

}  // namespace vdpc::inventory
