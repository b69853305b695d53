// A private RabbitMQ with its MQTT plugin on loopback for integration tests:
// its own configuration, data, logs, node name, Erlang distribution port and
// epmd (started here, on 127.0.0.1), so it never meets a system-wide broker.
// Users and their rights come from a definitions file read at boot.
#pragma once

#include <string>
#include <vector>

#include "broker.h"
#include "child.h"

namespace vdpc::testlib {

struct RabbitDevice {
  std::string id;        // logs in as "device:<id>"
  std::string password;  // the device token
  std::string topic;     // the one MQTT topic it may subscribe to
};

class RabbitBroker : public MQTTBroker {
 public:
  // Whether the Debian rabbitmq-server package is installed.
  static bool installed();

  // Starts and waits for the MQTT listener; throws when it cannot.
  explicit RabbitBroker(std::vector<RabbitDevice> devices);
  ~RabbitBroker() override;
  RabbitBroker(const RabbitBroker&) = delete;
  RabbitBroker& operator=(const RabbitBroker&) = delete;

  int port() const { return mqttPort_; }
  std::string url() const override { return "tcp://127.0.0.1:" + std::to_string(mqttPort_); }
  void publish(const std::string& topic, const std::string& payload, int qos = 1) override;
  void stop() override;
  void start() override;
  std::string log() const;

 private:
  std::string dir_;
  int mqttPort_ = 0, distPort_ = 0, epmdPort_ = 0;
  std::string node_;
  Child epmd_;
  Child server_;
};

}  // namespace vdpc::testlib
