// libFuzzer target: script and message payloads (raw JSON as received) through
// Dispatch on a host where nothing starts. The first byte picks the type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vdpc::commands::Handler handler = vdpc::fuzz::fakeHandler();
  static const char* const kTypes[] = {"script.run", "send_message", "lock", "locate",
                                       "inventory.refresh"};
  if (size == 0) return 0;
  vdpc::commands::Envelope env;
  env.ID = "c-1";
  env.Type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  env.Payload.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  env.Params = env.Payload;
  auto res = handler.Dispatch(vdpc::support::background(), env);
  if (res.ID != env.ID || res.Type != env.Type) __builtin_trap();
  if (!res.OK && res.Error.empty()) __builtin_trap();
  if (res.Stdout.size() > vdpc::commands::kOutputKeep + vdpc::commands::kTruncatedMark.size())
    __builtin_trap();
  return 0;
}
