/*
 * Runs a private RabbitMQ node whose files all live in one temporary directory. The constructor
 * picks the ports and the node name, writes the configuration and the definitions, starts epmd and
 * then calls start(). Ports, node name and data directory stay fixed for the object's life, so
 * stop() followed by start() brings back the same node with its stored sessions. Messages are
 * published by mosquitto_pub, logged in as the publisher from the definitions.
 */
#include "rabbitmq.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace vdpc::testlib {
namespace {

const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* kPublisher = "publisher";
const char* kPublisherPassword = "publisher-pw";
constexpr auto kBootLimit = std::chrono::seconds(120);
constexpr auto kStopLimit = std::chrono::seconds(30);

// A regular expression matching exactly s, written as a JSON string body.
std::string exactPattern(const std::string& s) {
  std::string out = "^";
  for (char c : s) {
    // Two backslashes are written because JSON decoding removes one: "a.b" becomes ^a\\.b$ in the
    // file and ^a\.b$ in the broker. Quotes are not escaped, so ids and topics must not contain
    // them.
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) out += "\\\\";
    out += c;
  }
  return out + "$";
}

// RabbitMQ maps an MQTT topic to a routing key of amq.topic, "/" becoming ".".
std::string routingKey(std::string topic) {
  for (char& c : topic) {
    if (c == '/') c = '.';
  }
  return topic;
}

// Each device may only read its own command topic through its own session
// queue; the publisher may write anywhere.
std::string definitions(const std::vector<RabbitDevice>& devices) {
  std::string users = std::string(R"({"name":")") + kPublisher + R"(","password":")" +
                      kPublisherPassword + R"(","tags":""})";
  std::string perms = std::string(R"({"user":")") + kPublisher +
                      R"(","vhost":"/","configure":".*","write":".*","read":".*"})";
  std::string topics;
  for (const auto& d : devices) {
    const std::string user = "device:" + d.id;
    // The name RabbitMQ gives the QoS 1 subscription queue of an MQTT client, so a device must
    // connect with its id as the client id.
    const std::string queue = exactPattern("mqtt-subscription-" + d.id + "qos1");
    users += R"(,{"name":")" + user + R"(","password":")" + d.password + R"(","tags":""})";
    // Subscribing binds the queue to the exchange, which takes write on the queue and read on
    // amq.topic; hence the exchange appears under read alone.
    perms += R"(,{"user":")" + user + R"(","vhost":"/","configure":")" + queue + R"(","write":")" +
             queue + R"(","read":")" + queue + R"(|^amq\\.topic$"})";
    // The users and permissions lists already start with the publisher, so their device entries
    // can begin with a comma; this list starts empty.
    if (!topics.empty()) topics += ",";
    // The write pattern ^$ matches just an empty routing key, so a device cannot publish to a
    // topic. For reading, "dev/d-1/cmd" becomes ^dev\\.d-1\\.cmd$.
    topics += R"({"user":")" + user + R"(","vhost":"/","exchange":"amq.topic","write":"^$",)" +
              R"("read":")" + exactPattern(routingKey(d.topic)) + R"("})";
  }
  return R"({"vhosts":[{"name":"/"}],"users":[)" + users + R"(],"permissions":[)" + perms +
         R"(],"topic_permissions":[)" + topics + "]}\n";
}

}  // namespace

bool RabbitBroker::installed() { return ::access(kServer, X_OK) == 0; }

RabbitBroker::RabbitBroker(std::vector<RabbitDevice> devices) {
  dir_ = makeTempDir("vdpc-rabbitmq");
  mqttPort_ = freePort();
  distPort_ = freePort();
  epmdPort_ = freePort();
  std::random_device rd;
  // The PID and a random number keep nodes of parallel test runs apart, as in
  // "vdpc-test-4711-52@localhost".
  node_ = "vdpc-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000) +
          "@localhost";
  // Turns the AMQP listener off, leaving MQTT on loopback as the way in for clients.
  writeText(dir_ + "/rabbitmq.conf",
            "listeners.tcp = none\n"
            "mqtt.listeners.tcp.default = 127.0.0.1:" +
                std::to_string(mqttPort_) +
                "\n"
                "mqtt.allow_anonymous = false\n"
                "load_definitions = " +
                dir_ +
                "/definitions.json\n"
                "log.console = false\n"
                "log.file.level = info\n");
  // "device:<id>" stays one user name instead of a virtual host and a user.
  writeText(dir_ + "/advanced.config",
            "[{rabbitmq_mqtt, [{ignore_colons_in_username, true}]},\n"
            " {kernel, [{inet_dist_use_interface, {127,0,0,1}}]}].\n");
  writeText(dir_ + "/definitions.json", definitions(devices));
  writeText(dir_ + "/enabled_plugins", "[rabbitmq_mqtt].\n");
  // An empty file, named in RABBITMQ_CONF_ENV_FILE, takes the place of the system-wide environment
  // file.
  writeText(dir_ + "/rabbitmq-env.conf", "");

  ChildSpec epmd;
  // Without -daemon epmd stays in the foreground, so the Child's PID is that of epmd itself.
  epmd.argv = {"epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"};
  epmd.clearEnv = true;
  epmd.env = {{"PATH", "/usr/bin:/bin"}};
  epmd.stderrPath = dir_ + "/epmd.log";
  epmd_ = Child(epmd);
  // Must be answering before start(): the node is told not to launch an epmd of its own and
  // registers with this one.
  if (!waitForPort(epmdPort_, std::chrono::seconds(10))) {
    throw std::runtime_error("epmd did not start: " + readText(dir_ + "/epmd.log"));
  }
  start();
}

RabbitBroker::~RabbitBroker() {
  // The node goes down before the epmd it is registered with, and the directory is removed once
  // neither uses it.
  stop();
  epmd_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RabbitBroker::start() {
  if (server_.pid() > 0 && server_.running()) return;
  ChildSpec procSpec;
  procSpec.argv = {kServer};
  procSpec.clearEnv = true;
  // With clearEnv set, this is all the node gets apart from sanitizer options, so RABBITMQ_
  // settings of the calling shell cannot leak in.
  procSpec.env = {{"PATH", "/usr/bin:/bin"},
                  {"HOME", dir_},  // the Erlang cookie
                  {"LANG", "C.UTF-8"},
                  {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
                  {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq.conf"},
                  {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_ + "/advanced.config"},
                  {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
                  {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
                  {"RABBITMQ_LOG_BASE", dir_ + "/log"},
                  {"RABBITMQ_NODENAME", node_},
                  {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
                  {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
                  {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-start_epmd false"}};
  procSpec.stdoutPath = dir_ + "/stdout.log";
  procSpec.stderrPath = dir_ + "/stderr.log";
  // If an earlier server exited by itself, the move assignment first clears what is left of its
  // process group.
  server_ = Child(procSpec);
  if (!waitForPort(mqttPort_, kBootLimit)) {
    const std::string why = readText(dir_ + "/stdout.log") + readText(dir_ + "/stderr.log") + log();
    server_.stop(kStopLimit);
    throw std::runtime_error("rabbitmq-server did not start: " + why);
  }
}

void RabbitBroker::stop() {
  // The start script stops the node on SIGTERM; the node's process group goes
  // too if that takes longer than the limit.
  if (server_.pid() > 0) server_.stop(kStopLimit);
}

void RabbitBroker::publish(const std::string& topic, const std::string& payload, int qos) {
  mosquittoPub(mqttPort_, topic, payload, qos, kPublisher, kPublisherPassword);
}

std::string RabbitBroker::log() const {
  return readText(dir_ + "/log/" + node_.substr(0, node_.find('@')) + "@localhost.log");
}

}  // namespace vdpc::testlib
