#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vdpc::testing {

std::optional<std::string> RawRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

FakeServer::FakeServer(Handler h, const std::string& host) : handler_(std::move(h)), host_(host) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake server: cannot listen on " + host);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

std::string FakeServer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<RawRequest> FakeServer::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeServer::sleepMs(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeServer::acceptLoop() {
  // Bounded: a forgotten server stops by itself.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int conn = ++accepted_;
    threads_.emplace_back([this, fd, conn] { serve(fd, conn); });
  }
}

void FakeServer::serve(int fd, int conn) {
  std::string buf;
  auto readMore = [&]() -> bool {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      char tmp[4096];
      ssize_t n = r > 0 ? ::read(fd, tmp, sizeof tmp) : -1;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) goto done;
    }
    {
      RawRequest req;
      req.conn = conn;
      std::string head = buf.substr(0, end);
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      size_t length = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        std::string k = h.substr(0, colon), v;
        if (colon != std::string::npos) {
          v = h.substr(colon + 1);
          if (!v.empty() && v[0] == ' ') v.erase(0, 1);
        }
        if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
        req.headers.emplace_back(k, v);
        pos = e + 2;
      }
      while (buf.size() < end + 4 + length) {
        if (!readMore()) goto done;
      }
      req.body = buf.substr(end + 4, length);
      req.raw = buf.substr(0, end + 4 + length);
      buf.erase(0, end + 4 + length);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      Reply r = handler_(req);
      if (r.delayMs > 0 && !sleepMs(r.delayMs)) goto done;
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (r.status >= 200 && r.status != 204 && r.status != 304) {
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      }
      if (r.close) out += "Connection: close\r\n";
      out += "\r\n";
      if (r.status != 204 && r.status != 304) out += r.body;
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) goto done;
        off += static_cast<size_t>(n);
      }
      if (r.close) goto done;
    }
  }
done:
  ::close(fd);
}

}  // namespace vdpc::testing
