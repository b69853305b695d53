// libFuzzer target: the stored device identity is read strictly; whatever is
// accepted encodes and reads back to the same values.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vdpc::config;
  auto st = LoadDevice(vdpc::fuzz::writeInput(data, size));
  if (!st) return 0;
  std::string again = encodeDevice(*st);
  auto back = LoadDevice(
      vdpc::fuzz::writeInput(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
  if (!back || back->TenantID != st->TenantID || back->DeviceID != st->DeviceID ||
      back->DeviceJWT != st->DeviceJWT || back->MQTTBroker != st->MQTTBroker ||
      back->EnrolledAt != st->EnrolledAt)
    __builtin_trap();
  return 0;
}
