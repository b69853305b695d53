// Writes N MiB of bytes to standard output and to standard error, interleaved
// in 64 KiB writes, for the output capture figures.
#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 100;
  std::vector<char> chunk(64 * 1024, 'x');
  long writes = mib * 16;
  for (long i = 0; i < writes; ++i) {
    for (int fd : {1, 2}) {
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n <= 0) return 1;
        off += static_cast<size_t>(n);
      }
    }
  }
  return 0;
}
