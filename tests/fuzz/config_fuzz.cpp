// libFuzzer target: the settings file reader turns any bytes into settings or
// an error, and accepted settings hold the defaults' invariants.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = vdpc::config::LoadFile(vdpc::fuzz::writeInput(data, size));
  if (f) {
    if (f->APIURL.empty() || f->HeartbeatS <= 0 || f->InventoryS <= 0 || f->LogLevel.empty())
      __builtin_trap();
  } else if (f.error().text().empty()) {
    __builtin_trap();
  }
  return 0;
}
