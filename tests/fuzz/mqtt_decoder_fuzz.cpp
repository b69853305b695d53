// libFuzzer target: the packet decoder must reject or accept any byte stream
// without crashing, reading out of bounds or buffering past its cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mqtt/client/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vdpc::mqtt::client::Decoder;
  constexpr size_t kCap = 4096;
  Decoder d(kCap);
  // The first byte picks the chunk size, so splits are explored too.
  size_t chunk = size > 0 ? (data[0] % 16) + 1 : 1;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < in.size(); i += chunk) {
    d.feed(in.substr(i, chunk));
    for (;;) {
      auto p = d.next();
      if (!p) return 0;
      if (!*p) break;
    }
    if (d.buffered() > kCap + 5 + chunk) __builtin_trap();
  }
  return 0;
}
