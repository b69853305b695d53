#include "child.h"

#include <cstdlib>
#include <fstream>

namespace vdpc::testchild {
namespace {

// The number after the mode, in any base strtoul reads.
uint32_t number(const std::vector<std::string>& args) {
  return args.size() > 1 ? static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 0)) : 0;
}

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "echo-both") {  // stdin to both outputs, chunk by chunk
    char buf[4096];
    while (size_t n = get(buf, sizeof buf)) {
      put(Out::Stdout, std::string(buf, n));
      put(Out::Stderr, std::string(buf, n));
    }
    return 0;
  }
  if (mode == "fill-then-read") {
    // Both outputs in full before stdin is read: a runner that does not pump
    // all three at once deadlocks here. Then the count of stdin's bytes.
    const size_t n = number(args);
    for (size_t done = 0; done < n; done += 4096) {
      const size_t len = n - done < 4096 ? n - done : 4096;
      put(Out::Stdout, std::string(len, 'o'));
      put(Out::Stderr, std::string(len, 'e'));
    }
    char buf[65536];
    size_t count = 0;
    while (size_t got = get(buf, sizeof buf)) count += got;
    put(Out::Stdout, "|stdin=" + std::to_string(count));
    return 0;
  }
  if (mode == "args") {  // each argument after the mode, NUL-terminated
    for (size_t i = 1; i < args.size(); ++i) put(Out::Stdout, args[i] + std::string(1, '\0'));
    return 0;
  }
  if (mode == "touch") {  // proves that it ran
    return std::ofstream(args.at(1)).good() ? 0 : 1;
  }
  if (mode == "exit") return static_cast<int>(number(args));
  if (mode == "write") {  // N bytes of a-z to stdout
    put(Out::Stdout, pattern(number(args)));
    return 0;
  }
  if (mode == "sleep") {  // says it started, then sleeps (bounded)
    put(Out::Stdout, "started\n");
    sleepSeconds(number(args));
    return 0;
  }
  if (mode == "orphan") {  // leaves a descendant holding stdout and stderr
    put(Out::Stdout, std::to_string(spawnHolder()) + "\n");
    return 0;
  }
  if (mode == "read-page") {  // frees one page of a full pipe, then stops reading
    char buf[4096];
    size_t got = 0;
    while (got < sizeof buf) {
      size_t n = get(buf + got, sizeof buf - got);
      if (n == 0) break;
      got += n;
    }
    return 0;
  }
  const int code = platformMode(args);
  if (code < 0) put(Out::Stderr, "unknown mode\n");
  return code < 0 ? 99 : code;
}

}  // namespace vdpc::testchild
