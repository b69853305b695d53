// A tiny HTTP/1.1 server on loopback that records every request byte for byte
// and answers from a handler: for the exact-bytes, redirect, proxy, reuse and
// cancellation tests. Keep-alive is honoured; everything stops with the object.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vdpc::testing {

struct RawRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // request line, headers and body as received
  int conn = 0;     // 1-based number of the connection it came on

  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 204;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;  // before anything is written
  bool close = false;
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RawRequest&)>;
  explicit FakeServer(Handler h, const std::string& host = "127.0.0.1");
  ~FakeServer();

  int port() const { return port_; }
  std::string url() const;
  std::vector<RawRequest> requests();
  int connections() const { return accepted_; }

 private:
  void acceptLoop();
  void serve(int fd, int conn);
  bool sleepMs(int ms);

  Handler handler_;
  std::string host_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vdpc::testing
