#include <array>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/json.h"
#include "support/json_write.h"
#include "support/text.h"

namespace vdpc::config {

namespace {
std::string orDefault(const std::string& path) {
  return path.empty() ? platform::programDataDefault(kDefaultDevicePath) : path;
}
}  // namespace

std::string encodeDevice(const DeviceState& s) {
  const std::array<std::pair<std::string_view, const std::string*>, 5> members{{
      {"tenant_id", &s.TenantID},
      {"device_id", &s.DeviceID},
      {"device_jwt", &s.DeviceJWT},
      {"mqtt_broker", &s.MQTTBroker},
      {"enrolled_at", &s.EnrolledAt},
  }};
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out.append("  ");
    support::json::appendString(out, members[i].first);
    out.append(": ");
    support::json::appendString(out, *members[i].second);
    out.append(i + 1 < members.size() ? ",\n" : "\n");
  }
  out.push_back('}');
  return out;
}

support::Result<DeviceState> LoadDevice(const std::string& path) {
  const std::string file = orDefault(path);
  auto data = platform::readFile(file);
  if (!data) return support::fail(data.error());
  DeviceState s;
  support::json::Fields f;
  f.text("tenant_id", s.TenantID)
      .text("device_id", s.DeviceID)
      .text("device_jwt", s.DeviceJWT)
      .text("mqtt_broker", s.MQTTBroker)
      .text("enrolled_at", s.EnrolledAt);
  if (auto st = support::json::decode(*data, f); !st) return support::fail(st.error());
  if (s.DeviceID.empty() || s.DeviceJWT.empty()) {
    return support::fail("device.json: incomplete state (device_id or device_jwt missing)");
  }
  // The token goes into a header line; a line break in it would add headers.
  if (support::hasControlASCII(s.DeviceJWT)) {
    return support::fail(file + ": device_jwt holds a control character");
  }
  return s;
}

// Written to a temporary file and renamed over the old one, so a save that fails
// or is cut off never destroys the identity already stored.
support::Status SaveDevice(const std::string& path, const DeviceState& state) {
  return platform::writeFileAtomicOwnerOnly(orDefault(path), encodeDevice(state));
}

}  // namespace vdpc::config
