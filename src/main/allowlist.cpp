#include "main/allowlist.h"

#include <string_view>

#include "platform/files.h"
#include "support/text.h"

namespace vdpc::daemon {

std::vector<std::string> parseScriptWhitelist(const config::File& cfg, const std::string& path,
                                              std::optional<support::Error>* ignored) {
  if (!cfg.ScriptWhitelist.empty()) return cfg.ScriptWhitelist;
  auto content = platform::readFile(path);
  if (!content) return {};
  if (auto safe = platform::changeableByAdministratorsOnly(path); !safe) {
    if (ignored) *ignored = safe.error();
    return {};
  }
  std::vector<std::string> list;
  std::string_view rest = *content;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = support::trimSpace(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') list.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return list;
}

}  // namespace vdpc::daemon
