// A child for the process-runner tests: each mode shows one behaviour the
// runner must cope with.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(9);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "echo-both") {  // stdin to both outputs, chunk by chunk
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      writeAll(1, buf, static_cast<size_t>(n));
      writeAll(2, buf, static_cast<size_t>(n));
    }
    return 0;
  }
  if (mode == "args") {  // each argument after the mode, NUL-terminated
    for (int i = 2; i < argc; ++i) writeAll(1, argv[i], std::strlen(argv[i]) + 1);
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "signal") return ::raise(std::atoi(argv[2]));
  if (mode == "write") {  // N bytes of a-z to stdout
    long n = std::atol(argv[2]);
    std::string s;
    for (long i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    writeAll(1, s.data(), s.size());
    return 0;
  }
  if (mode == "sleep") {  // says it started, then sleeps (bounded)
    writeAll(1, "started\n", 8);
    ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "orphan") {  // leaves a grandchild holding stdout and stderr
    pid_t p = ::fork();
    if (p == 0) {
      ::sleep(20);
      ::_exit(0);
    }
    std::string line = std::to_string(p) + "\n";
    writeAll(1, line.data(), line.size());
    return 0;
  }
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
    writeAll(1, out.data(), out.size());
    return 0;
  }
  if (mode == "touch") {  // proves that it ran
    int fd = ::open(argv[2], O_CREAT | O_WRONLY, 0600);
    return fd >= 0 ? 0 : 1;
  }
  if (mode == "read-page") {  // frees one page of a full pipe, then stops reading
    char buf[4096];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(0, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return 0;
  }
  return 2;
}
