#include "platform/console_text.h"

namespace vdpc::platform {

std::string consoleOutputToUTF8(std::string bytes) { return bytes; }

}  // namespace vdpc::platform
