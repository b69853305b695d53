// A real mosquitto broker on loopback for integration tests, started from a
// generated configuration: a plain listener, and on request TLS, WebSocket and
// local-socket listeners, persistence, and the dynamic-security plugin for
// user names such as "device:d-1" that a password file cannot hold.
#pragma once

#include <string>
#include <vector>

#include "child.h"

namespace vdpc::testlib {

// What the agent's end-to-end tests need of a broker, whichever one runs.
class MQTTBroker {
 public:
  virtual ~MQTTBroker() = default;
  virtual std::string url() const = 0;
  // Publishes with mosquitto_pub over the plain listener, as the server would.
  virtual void publish(const std::string& topic, const std::string& payload, int qos = 1) = 0;
  // Stops (keeping the persistent sessions) and starts again on the same ports.
  virtual void stop() = 0;
  virtual void start() = 0;
};

// Runs mosquitto_pub (MQTT 3.1.1) against 127.0.0.1:port; throws when it fails.
void mosquittoPub(int port, const std::string& topic, const std::string& payload, int qos,
                  const std::string& user = "", const std::string& password = "");

struct BrokerOptions {
  std::string certFile, keyFile;  // both set: a TLS listener
  bool websocket = false;
  bool unixSocket = false;
  bool dynsec = false;      // authentication and ACLs by the plugin; no anonymous access
  std::string extraConfig;  // appended to the general section
};

class Broker : public MQTTBroker {
 public:
  explicit Broker(BrokerOptions opt = {});  // starts; throws when it cannot
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int wsPort() const { return wsPort_; }
  int wssPort() const { return wssPort_; }  // WebSocket over TLS: websocket and TLS both on
  std::string socketPath() const { return dir_ + "/mosq.sock"; }
  std::string url() const override { return "tcp://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

  void stop() override;
  void start() override;
  void restart() {
    stop();
    start();
  }
  void publish(const std::string& topic, const std::string& payload, int qos = 1) override;

  // Dynamic security: an administrator and a publisher exist; these add a
  // device client bound to a client id, allowed to subscribe to one filter.
  void addDevice(const std::string& username, const std::string& clientID,
                 const std::string& password, const std::string& subscribeFilter);
  // Runs mosquitto_ctrl dynsec with the administrator's credentials.
  std::string ctrl(const std::vector<std::string>& args);

  std::string log() const;

 private:
  void configure();  // fresh ports and the configuration file naming them

  BrokerOptions opt_;
  std::string dir_;
  int port_ = 0, tlsPort_ = 0, wsPort_ = 0, wssPort_ = 0;
  Child child_;
};

}  // namespace vdpc::testlib
