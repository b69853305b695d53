#include "mqtt/client/client.h"

namespace vdpc::mqtt::client {

bool topicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    auto fs = filter.find('/');
    std::string_view f = filter.substr(0, fs);
    if (f == "#") return true;
    auto ts = topic.find('/');
    std::string_view t = topic.substr(0, ts);
    if (f != "+" && f != t) return false;
    if (fs == std::string_view::npos || ts == std::string_view::npos) {
      if (fs == std::string_view::npos && ts == std::string_view::npos) return true;
      // "a/#" also matches "a"
      return ts == std::string_view::npos && filter.substr(fs + 1) == "#";
    }
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

}  // namespace vdpc::mqtt::client
