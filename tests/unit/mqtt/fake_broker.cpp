#include "fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vdpc::mqtt::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

FakeConn::~FakeConn() { close(); }

void FakeConn::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FakeConn::send(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<Packet> FakeConn::read(milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    auto p = dec_.next();
    if (!p) {
      eof_ = true;
      return std::nullopt;
    }
    if (*p) return std::move(**p);
    if (fd_ < 0 || eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return std::nullopt;
    }
    dec_.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::optional<Packet> FakeConn::expect(PacketType t, milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto p = read(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
    if (!p) return std::nullopt;
    if (p->type == t) return p;
  }
  return std::nullopt;
}

std::vector<Packet> FakeConn::drainUntilClosed(milliseconds timeout) {
  std::vector<Packet> out;
  auto end = Clock::now() + timeout;
  while (!eof_ && Clock::now() < end) {
    auto p = read(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

FakeBroker::FakeBroker(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("fake broker: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

FakeBroker::~FakeBroker() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::vector<Clock::time_point> FakeBroker::acceptTimes() const {
  std::lock_guard lk(mu_);
  return times_;
}

void FakeBroker::loop() {
  // Ends when the broker is destroyed; scripts bound their own reads.
  while (!stop_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index = count_;
    {
      std::lock_guard lk(mu_);
      times_.push_back(Clock::now());
    }
    ++count_;
    FakeConn c(fd);
    if (script_) script_(c, index);
  }
}

void acceptAndGrant(FakeConn& c) {
  if (!c.expect(PacketType::Connect)) return;
  c.send(client::encodeConnack(false, 0));
  auto sub = c.expect(PacketType::Subscribe);
  if (sub) c.send(client::encodeSuback(sub->packetID, {1}));
}

}  // namespace vdpc::mqtt::testing
