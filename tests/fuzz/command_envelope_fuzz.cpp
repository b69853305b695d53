// libFuzzer target: a command message as it arrives from the broker, decoded
// strictly and then dispatched on a host where nothing starts. Whatever is
// decoded yields exactly one outcome for the same command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fake_host.h"
#include "main/command_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vdpc::commands::Handler handler = vdpc::fuzz::fakeHandler();
  auto env =
      vdpc::daemon::decodeEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!env || vdpc::fuzz::startsBackgroundStep(env->Type)) return 0;
  auto res = handler.Dispatch(vdpc::support::background(), *env);
  if (res.ID != env->ID || res.Type != env->Type) __builtin_trap();
  if (!res.OK && res.Error.empty()) __builtin_trap();
  return 0;
}
