// The command channel: one long-lived, persistent MQTT session to the broker,
// identified as this device, subscribed to the device's command topic. Each
// message is handed to the daemon's callback and acknowledged to the broker
// only after the callback has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/client.h"
#include "support/error.h"
#include "support/logger.h"

namespace vdpc::mqtt {

using HandlerFunc = std::function<void(const std::string& topic, std::string_view payload)>;

// The MQTT session: identity, topic and log lines over the protocol client
// (client::ProtocolClient) it drives. Not the REST API client (api::Client).
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting and waits at most limit for the first connection;
  // "mqtt connect timeout" when it passes (attempts go on in the background).
  support::Status Connect(std::chrono::milliseconds limit);
  // Ends the session: DISCONNECT with a 250 ms quiesce, no reconnection.
  void Disconnect();
  std::string CmdTopic() const;

 private:
  friend support::Result<std::unique_ptr<Client>> New(HandlerFunc, std::string, std::string,
                                                      std::string, std::string,
                                                      std::vector<std::string>,
                                                      const support::Logger*,
                                                      const client::Timings&);
  Client() = default;
  void onConnect(client::ProtocolClient& c);
  void onMessage(const client::Message& m);
  void onConnectionLost(const support::Error& err);
  void onAttempt(const client::AttemptReport& r);
  void onOversized(const client::Message& m, size_t length);

  std::unique_ptr<client::ProtocolClient> inner;
  std::string tenant;
  std::string device;
  HandlerFunc handler;
  const support::Logger* log = nullptr;
};

// Builds the session; it does not connect. Fails with "bad broker url: ..."
// when the broker URL does not parse.
support::Result<std::unique_ptr<Client>> New(HandlerFunc handler, std::string brokerURL,
                                             std::string tenantID, std::string deviceID,
                                             std::string deviceToken, std::vector<std::string> pins,
                                             const support::Logger* log);
// The same with a shortened protocol schedule (tests, tools).
support::Result<std::unique_ptr<Client>> New(HandlerFunc handler, std::string brokerURL,
                                             std::string tenantID, std::string deviceID,
                                             std::string deviceToken, std::vector<std::string> pins,
                                             const support::Logger* log,
                                             const client::Timings& timings);

}  // namespace vdpc::mqtt
