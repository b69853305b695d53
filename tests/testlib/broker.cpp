/*
 * Runs a private mosquitto on loopback for a test, with its configuration, log and persistence in
 * a temporary directory. Construction writes the configuration, starts the process and, with
 * dynsec, creates a publishing account over the live listener. Publishing and dynsec
 * administration go through mosquitto's command-line tools, run as shell commands against the
 * plain port. The ports chosen in the configuration outlast a stop, so a later start serves the
 * same addresses and persisted state.
 */
#include "broker.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "certs.h"

namespace vdpc::testlib {
namespace {

const char* kAdmin = "admin";
const char* kAdminPassword = "admin-pw";
const char* kPublisher = "publisher";
const char* kPublisherPassword = "publisher-pw";
const char* kDynsecPlugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";

// Makes one shell word of any text. A single quote inside closes the word, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

Broker::Broker(BrokerOptions opt) : opt_(std::move(opt)) {
  dir_ = makeTempDir("vdpc-broker");
  if (opt_.dynsec) {
    // The plugin reads this file when mosquitto loads it, so it must exist before the first start.
    shell("mosquitto_ctrl dynsec init " + dir_ + "/dynsec.json " + kAdmin + " " + kAdminPassword);
  }
  // The ports are picked before mosquitto binds them, so a test running beside
  // this one can take one in between; mosquitto then exits and fresh ports are
  // tried.
  for (int attempt = 1;; ++attempt) {
    configure();
    try {
      start();
      break;
    } catch (const std::runtime_error&) {
      // Only an exited mosquitto can have lost a port. One still running after the wait in start()
      // has another trouble, so its error goes out at once, as does that of the third attempt.
      if (attempt == 3 || child_.running()) throw;
    }
  }
  if (opt_.dynsec) {
    // ctrl() talks to the running broker, so this cannot come before start(). The role must exist
    // before it gets its ACL and its client.
    ctrl({"createClient", kPublisher, "-p", kPublisherPassword});
    ctrl({"createRole", "publishers"});
    ctrl({"addRoleACL", "publishers", "publishClientSend", "#", "allow"});
    ctrl({"addClientRole", kPublisher, "publishers"});
  }
}

void Broker::configure() {
  port_ = freePort();
  if (!opt_.certFile.empty()) tlsPort_ = freePort();
  if (opt_.websocket) wsPort_ = freePort();
  // Needs tlsPort_ from above: secure websockets are offered only when a certificate is given too.
  if (opt_.websocket && tlsPort_ != 0) wssPort_ = freePort();
  std::string conf =
      "persistence true\n"
      "persistence_location " +
      dir_ +
      "/\n"
      "log_dest file " +
      dir_ +
      "/mosquitto.log\n"
      "log_type all\n"
      "per_listener_settings false\n"
      "max_keepalive 65535\n";
  // Started as root, mosquitto would switch to its own user, which cannot
  // use the files of this private directory.
  if (::geteuid() == 0) conf += "user root\n";
  // Placed ahead of the first listener line, since mosquitto applies listener options to the
  // listener named last.
  conf += opt_.extraConfig;
  conf += opt_.dynsec ? std::string("allow_anonymous false\nplugin ") + kDynsecPlugin +
                            "\nplugin_opt_config_file " + dir_ + "/dynsec.json\n"
                      : "allow_anonymous true\n";
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (tlsPort_ != 0)
    conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncertfile " + opt_.certFile +
            "\nkeyfile " + opt_.keyFile + "\n";
  if (wsPort_ != 0)
    conf += "listener " + std::to_string(wsPort_) + " 127.0.0.1\nprotocol websockets\n";
  if (wssPort_ != 0)
    conf += "listener " + std::to_string(wssPort_) + " 127.0.0.1\nprotocol websockets\ncertfile " +
            opt_.certFile + "\nkeyfile " + opt_.keyFile + "\n";
  // Port 0 followed by a path makes mosquitto listen on a Unix socket.
  if (opt_.unixSocket) conf += "listener 0 " + socketPath() + "\n";
  writeText(dir_ + "/mosquitto.conf", conf);
}

Broker::~Broker() {
  stop();
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Broker::start() {
  if (child_.pid() > 0 && child_.running()) return;
  // mosquitto logs "running" once every listener is bound. An open port alone
  // proves nothing: another process may hold it while mosquitto exits.
  const size_t logBefore = log().size();
  ChildSpec procSpec;
  procSpec.argv = {"mosquitto", "-c", dir_ + "/mosquitto.conf"};
  procSpec.stderrPath = dir_ + "/stderr.log";
  child_ = Child(procSpec);
  std::string text;
  bool running = false;
  eventually(
      [&] {
        text = log();
        running = text.find(" running\n", logBefore) != std::string::npos;
        // An exited child ends the wait early; running then tells success from failure.
        return running || !child_.running();
      },
      std::chrono::seconds(10));
  if (!running) {
    throw std::runtime_error("mosquitto did not start: " + readText(dir_ + "/stderr.log") + text);
  }
}

void Broker::stop() {
  if (child_.pid() > 0) child_.stop(std::chrono::milliseconds(5000));
}

void mosquittoPub(int port, const std::string& topic, const std::string& payload, int qos,
                  const std::string& user, const std::string& password) {
  std::string cmd = "mosquitto_pub -V mqttv311 -h 127.0.0.1 -p " + std::to_string(port) + " -q " +
                    std::to_string(qos) + " -t " + quote(topic) + " -m " + quote(payload);
  if (!user.empty()) cmd += " -u " + quote(user) + " -P " + quote(password);
  shell(cmd);
}

void Broker::publish(const std::string& topic, const std::string& payload, int qos) {
  // With dynsec anonymous clients are refused, so the publisher's account is used.
  if (opt_.dynsec) {
    mosquittoPub(port_, topic, payload, qos, kPublisher, kPublisherPassword);
  } else {
    mosquittoPub(port_, topic, payload, qos);
  }
}

std::string Broker::ctrl(const std::vector<std::string>& args) {
  std::string cmd = "mosquitto_ctrl -h 127.0.0.1 -p " + std::to_string(port_) + " -u " + kAdmin +
                    " -P " + kAdminPassword + " dynsec";
  for (const auto& a : args) cmd += " " + quote(a);
  return shell(cmd);
}

// Ties the account to one client ID and gives it a role of its own, whose single ACL allows
// subscriptions matching the filter.
void Broker::addDevice(const std::string& username, const std::string& clientID,
                       const std::string& password, const std::string& subscribeFilter) {
  std::string role = "role-" + clientID;
  ctrl({"createClient", username, "-c", clientID, "-p", password});
  ctrl({"createRole", role});
  ctrl({"addRoleACL", role, "subscribePattern", subscribeFilter, "allow"});
  ctrl({"addClientRole", username, role});
}

std::string Broker::log() const {
  try {
    return readText(dir_ + "/mosquitto.log");
  } catch (...) {
    // Before mosquitto's first start there is no log file; start() then counts from 0.
    return "";
  }
}

}  // namespace vdpc::testlib
