// libFuzzer target: broker URLs. Parsing never crashes, and the redacted form
// never shows a parsed password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt/client/url.h"
#include "support/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vdpc::mqtt::client;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto u = parseURL(text);
  std::string red = vdpc::support::maskPassword(text);
  if (u && u->password && !u->password->empty()) {
    // "user:PASSWORD@" must be gone from the redacted text.
    std::string secret = ":" + *u->password + "@";
    if (secret.find("xxxxx") == std::string::npos && red.find(secret) != std::string::npos &&
        text.find(secret) == text.rfind(secret))
      __builtin_trap();
  }
  return 0;
}
