#include "inventory/snapshot.h"

#include "support/json_write.h"

namespace vdpc::inventory {

std::string encodeSnapshot(const Snapshot& s) {
  std::string out;
  support::json::ObjectWriter w(out);
  // Linux-shaped keys, the server's own: never renamed for Windows.
  w.text("arch", s.Arch)
      .text("kernel", s.Kernel)
      .text("hostname", s.Hostname)
      .text("distro", s.Distro)
      .text("distro_version", s.DistroVersion)
      .text("distro_name", s.DistroName)
      .text("package_manager", s.PackageManager)
      .integer("package_count", s.PackageCount);
  w.close();
  return out;
}

}  // namespace vdpc::inventory
