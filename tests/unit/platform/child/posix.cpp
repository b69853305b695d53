// The POSIX side of the test child: main, raw I/O, a forked descendant, and the
// modes only POSIX has (signals, descriptors).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "child.h"

namespace vdpc::testchild {

void put(Out stream, const std::string& bytes) {
  const int fd = stream == Out::Stdout ? 1 : 2;
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(9);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

size_t get(char* buf, size_t n) {
  ssize_t got = ::read(0, buf, n);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

unsigned long spawnHolder() {
  pid_t p = ::fork();
  if (p == 0) {
    ::sleep(20);
    ::_exit(0);
  }
  return static_cast<unsigned long>(p);
}

void sleepSeconds(unsigned s) { ::sleep(s); }

int platformMode(const std::vector<std::string>& args) {
  const std::string& mode = args[0];
  if (mode == "signal") return ::raise(std::atoi(args[1].c_str()));
  if (mode == "fds") {  // the open descriptors, one per line
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 3;
    int self = ::dirfd(d);
    std::string out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
      out += e->d_name;
      out += "\n";
    }
    ::closedir(d);
    put(Out::Stdout, out);
    return 0;
  }
  return -1;
}

}  // namespace vdpc::testchild

int main(int argc, char** argv) {
  return vdpc::testchild::run(std::vector<std::string>(argv + 1, argv + argc));
}
