#include "platform/windows/paths.h"

#include <cctype>
#include <vector>

namespace vdpc::platform::win {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

bool isUnc(std::string_view p) { return p.size() >= 2 && isSep(p[0]) && isSep(p[1]); }

}  // namespace

bool isAbsolutePath(std::string_view p) {
  return (hasDrive(p) && p.size() >= 3 && isSep(p[2])) || isUnc(p);
}

std::string cleanPath(std::string_view path) {
  std::string prefix;
  bool rooted = false;
  std::string_view rest = path;
  if (isUnc(path)) {
    // \\server\share is the root and is kept as written.
    size_t server = path.find_first_of("\\/", 2);
    size_t share =
        server == std::string_view::npos ? server : path.find_first_of("\\/", server + 1);
    for (char c : path.substr(0, share)) prefix.push_back(isSep(c) ? '\\' : c);
    rest = share == std::string_view::npos ? std::string_view() : path.substr(share);
    rooted = true;
  } else {
    if (hasDrive(path)) {
      prefix = std::string(path.substr(0, 2));
      rest = path.substr(2);
    }
    if (!rest.empty() && isSep(rest[0])) {
      prefix.push_back('\\');
      rooted = true;
    }
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = prefix;
  if (isUnc(prefix) && !parts.empty()) out.push_back('\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  // "X:" names the drive's current directory; a separator would mean its root.
  if (!(dir.size() == 2 && hasDrive(dir))) joined.push_back('\\');
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace vdpc::platform::win
