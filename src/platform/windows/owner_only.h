// A security descriptor whose protected DACL grants full access to SYSTEM and
// the Administrators group alone, and to the process's own account when it is
// not an elevated administrator (then it owns the file; else Administrators
// does), so that a file created with it inherits nothing from its directory.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "support/error.h"

namespace vdpc::platform::win {

class OwnerOnlyDescriptor {
 public:
  // For this process: administrator when its token is an elevated member of
  // Administrators (or SYSTEM).
  static support::Result<std::unique_ptr<OwnerOnlyDescriptor>> make();
  static support::Result<std::unique_ptr<OwnerOnlyDescriptor>> makeFor(bool administrator);
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }
  PSID user() { return user_.data(); }
  PSID system() { return system_.data(); }
  PSID admins() { return admins_.data(); }

  OwnerOnlyDescriptor() = default;
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

 private:
  std::vector<BYTE> user_, system_, admins_, acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace vdpc::platform::win
