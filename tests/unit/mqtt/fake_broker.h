// A scripted MQTT broker on loopback for what a real broker will not do on
// request: refuse a protocol level, stay silent, misbehave on the wire. Each
// accepted connection runs the script on the broker's thread, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client/codec.h"

namespace vdpc::mqtt::testing {

using client::Packet;
using client::PacketType;

class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  ~FakeConn();
  // The next packet within timeout; nullopt on timeout, end of stream or a
  // malformed packet (then eof() is true).
  std::optional<Packet> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a packet of this type arrives (others are dropped).
  std::optional<Packet> expect(PacketType t,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads packets until the peer closes or timeout passes.
  std::vector<Packet> drainUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void send(const std::string& bytes);
  void close();
  bool eof() const { return eof_; }

 private:
  int fd_;
  client::Decoder dec_;
  bool eof_ = false;
};

class FakeBroker {
 public:
  using Script = std::function<void(FakeConn&, int index)>;
  explicit FakeBroker(Script script);
  ~FakeBroker();
  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return count_; }
  std::vector<std::chrono::steady_clock::time_point> acceptTimes() const;
  // Scripts that wait for the test poll this to end early.
  bool stopping() const { return stop_; }

 private:
  void loop();
  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

// Milliseconds from a to b, for schedules read off acceptTimes().
inline long msBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// CONNACK accepted, then SUBACK (granted QoS 1) for the SUBSCRIBE that follows.
void acceptAndGrant(FakeConn& c);

}  // namespace vdpc::mqtt::testing
