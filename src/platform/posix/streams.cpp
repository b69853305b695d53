// The child's standard streams: a pipe for input when there is any (else
// /dev/null), a pipe for each captured output (else /dev/null).
#include <fcntl.h>

#include <cerrno>

#include "platform/posix/process_steps.h"
#include "platform/posix/syscalls.h"

namespace vdpc::platform::posix {
namespace {

// The child's end of one output stream, and our end when it is captured.
support::Result<Fd> wireOutput(const OutputSpec& outSpec, Capture& cap) {
  if (!outSpec.capture) return openDevNull(O_WRONLY);
  auto pipe = makePipe();
  if (!pipe) return support::fail(pipe.error());
  cap.fd = std::move(pipe->readEnd);
  cap.cap = outSpec.cap;
  return std::move(pipe->writeEnd);
}

}  // namespace

bool Capture::readSome(char* chunk, size_t size) {
  ssize_t n = sys::read(fd.get(), chunk, size);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    if (n < 0) readError = errno;
    fd.reset();
    return false;
  }
  size_t room = cap > buf->size() ? cap - buf->size() : 0;
  size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  buf->append(chunk, keep);
  if (keep < static_cast<size_t>(n)) *truncated = true;
  return true;
}

support::Status pumpFailure(const Streams& streams) {
  if (streams.pollError != 0) {
    return support::fail(support::errnoText("poll", "", streams.pollError));
  }
  if (streams.out.readError != 0) {
    return support::fail(support::errnoText("read", "stdout", streams.out.readError));
  }
  if (streams.err.readError != 0) {
    return support::fail(support::errnoText("read", "stderr", streams.err.readError));
  }
  return {};
}

support::Result<Streams> wireStreams(const ProcessSpec& procSpec, ProcessResult& result) {
  Streams s;
  if (procSpec.stdinText.empty()) {
    auto null = openDevNull(O_RDONLY);
    if (!null) return support::fail(null.error());
    s.childIn = std::move(*null);
  } else {
    auto pipe = makePipe();
    if (!pipe) return support::fail(pipe.error());
    s.childIn = std::move(pipe->readEnd);
    s.input = std::move(pipe->writeEnd);
  }
  s.out.buf = &result.out;
  s.out.truncated = &result.outTruncated;
  s.err.buf = &result.err;
  s.err.truncated = &result.errTruncated;
  auto out = wireOutput(procSpec.out, s.out);
  if (!out) return support::fail(out.error());
  s.childOut = std::move(*out);
  auto err = wireOutput(procSpec.err, s.err);
  if (!err) return support::fail(err.error());
  s.childErr = std::move(*err);
  return s;
}

}  // namespace vdpc::platform::posix
