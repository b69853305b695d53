#include "platform/posix/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vdpc::platform::posix {
namespace {

int above2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

support::Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return support::fail(support::errnoText("pipe", "", errno));
  Pipe pipe{Fd(above2(p[0])), Fd(above2(p[1]))};
  if (!pipe.readEnd || !pipe.writeEnd) {
    return support::fail(support::errnoText("pipe", "", errno));
  }
  return pipe;
}

support::Result<Fd> openDevNull(int flags) {
  Fd fd(above2(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd) return support::fail(support::errnoText("open", "/dev/null", errno));
  return fd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace vdpc::platform::posix
