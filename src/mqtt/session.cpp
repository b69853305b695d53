#include "mqtt/session.h"

#include <cstdio>

#include "mqtt/client/url.h"
#include "mqtt/proxy_route.h"
#include "mqtt/tls.h"

namespace vdpc::mqtt {
namespace {

const support::Logger& defaultLogger() {
  static const support::Logger logger(support::Level::Info, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  return logger;
}

}  // namespace

support::Result<std::unique_ptr<Client>> New(HandlerFunc handler, std::string brokerURL,
                                             std::string tenantID, std::string deviceID,
                                             std::string deviceToken, std::vector<std::string> pins,
                                             const support::Logger* log) {
  return New(std::move(handler), std::move(brokerURL), std::move(tenantID), std::move(deviceID),
             std::move(deviceToken), std::move(pins), log, client::Timings{});
}

support::Result<std::unique_ptr<Client>> New(HandlerFunc handler, std::string brokerURL,
                                             std::string tenantID, std::string deviceID,
                                             std::string deviceToken, std::vector<std::string> pins,
                                             const support::Logger* log,
                                             const client::Timings& timings) {
  if (log == nullptr) log = &defaultLogger();
  auto parsed = client::parseURL(brokerURL);
  if (!parsed) return support::wrapped("bad broker url", parsed.error());

  std::unique_ptr<Client> c(new Client());
  c->tenant = std::move(tenantID);
  c->device = std::move(deviceID);
  c->handler = std::move(handler);
  c->log = log;

  client::Options opt;
  opt.broker = std::move(brokerURL);
  opt.clientID = c->device;
  opt.username = "device:" + c->device;
  if (!deviceToken.empty()) opt.password = std::move(deviceToken);
  opt.cleanSession = false;
  opt.timings = timings;
  const std::string& scheme = parsed->scheme;
  // Not client::isTLSScheme on purpose: pins apply to these three schemes
  // alone. "tcps", "mqtt+ssl" and "wss" are TLS too, but keep the system's
  // chain and host-name checks whatever spki_pins holds.
  if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") opt.tls = buildTLS(pins);
  opt.route = [dial = timings.dialTimeout](const std::string& scheme, const std::string& host,
                                           const std::string& port) {
    return brokerRoute(scheme, host, port, dial);
  };
  Client* self = c.get();
  opt.onConnect = [self](client::ProtocolClient& inner) { self->onConnect(inner); };
  opt.onConnectionLost = [self](client::ProtocolClient&, const support::Error& err) {
    self->onConnectionLost(err);
  };
  opt.onAttempt = [self](const client::AttemptReport& r) { self->onAttempt(r); };
  opt.onOversized = [self](const client::Message& m, size_t length) {
    self->onOversized(m, length);
  };
  c->inner = std::make_unique<client::ProtocolClient>(std::move(opt));
  // Registered before the first CONNECT: messages the broker resends from the
  // stored session right after CONNACK are then processed and acknowledged
  // like any other instead of waiting, unacknowledged, for a reconnection.
  c->inner->addRoute(c->CmdTopic(), [self](const client::Message& m) { self->onMessage(m); });
  return c;
}

Client::~Client() {
  // The inner client's threads call back into this object: stop them first.
  inner.reset();
}

std::string Client::CmdTopic() const { return "tenant/" + tenant + "/device/" + device + "/cmd"; }

support::Status Client::Connect(std::chrono::milliseconds limit) {
  auto tok = inner->connect();
  if (!tok.waitFor(limit)) return support::fail("mqtt connect timeout");
  return tok.status();
}

void Client::Disconnect() { inner->disconnect(std::chrono::milliseconds(250)); }

void Client::onConnect(client::ProtocolClient& c) {
  std::string topic = CmdTopic();
  auto tok = c.subscribe(topic, 1, [this](const client::Message& m) { onMessage(m); });
  tok.wait();
  if (auto st = tok.status(); !st) {
    log->error("mqtt subscribe failed", {{"topic", topic}, {"err", st.error()}});
    return;
  }
  log->info("mqtt subscribed", {{"topic", topic}});
}

void Client::onMessage(const client::Message& m) {
  if (handler) handler(m.topic, m.payload);
}

void Client::onConnectionLost(const support::Error& err) {
  log->warn("mqtt connection lost", {{"err", err}});
}

// Why a connection does or does not come up, for whoever turns on debug: the
// broker's answer or the transport's error, never a credential.
void Client::onAttempt(const client::AttemptReport& r) {
  if (!log->enabled(support::Level::Debug)) return;
  const char* protocol = r.level == 3 ? "3.1" : "3.1.1";
  // The proxy as host:port alone: its URL may hold credentials.
  const std::string proxy = r.proxy.empty() ? "direct" : r.proxy;
  const std::string via = r.proxySource.empty() ? "none" : r.proxySource;
  if (!r.err) {
    log->debug("mqtt connect attempt",
               {{"protocol", protocol}, {"connack", 0}, {"proxy", proxy}, {"proxy_source", via}});
    return;
  }
  int64_t waitMs = r.nextWait ? r.nextWait->count() : 0;
  if (r.connackCode) {
    log->debug("mqtt connect attempt failed", {{"protocol", protocol},
                                               {"connack", static_cast<int>(*r.connackCode)},
                                               {"err", *r.err},
                                               {"next_attempt_ms", waitMs},
                                               {"proxy", proxy},
                                               {"proxy_source", via}});
  } else {
    log->debug("mqtt connect attempt failed", {{"protocol", protocol},
                                               {"err", *r.err},
                                               {"next_attempt_ms", waitMs},
                                               {"proxy", proxy},
                                               {"proxy_source", via}});
  }
}

// Read past and acknowledged by the protocol client; only its size and topic
// are told, never its content.
void Client::onOversized(const client::Message& m, size_t length) {
  log->warn("mqtt message too large, skipped",
            {{"topic", m.topic}, {"bytes", static_cast<int64_t>(length)}});
}

}  // namespace vdpc::mqtt
