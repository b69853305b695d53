/*
 * Runs a Squid proxy on loopback from a generated configuration, with its own hosts file, a list
 * of ports open to CONNECT and, on request, basic authentication. The constructor writes the fixed
 * files once, then tries up to three ports until the proxy answers. url() gives clients the proxy
 * address, and accessLog() shows what went through it.
 */
#include "squid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "certs.h"

namespace vdpc::testlib {
namespace {

std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and c >> 4 has to stay within 0 to 15.
  // For example "@" (0x40) becomes %40.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Squid::Squid(SquidOptions opt) {
  dir_ = makeTempDir("vdpc-squid");
  // Started as root, squid works as its own user: it must read and write here.
  ::chmod(dir_.c_str(), 0777);
  std::string hosts;
  for (const auto& [name, address] : opt.hosts) hosts += address + " " + name + "\n";
  writeText(dir_ + "/hosts", hosts);
  std::string ports;
  for (int p : opt.connectPorts) ports += " " + std::to_string(p);
  std::string auth;
  if (!opt.user.empty()) {
    // The output of openssl ends in a newline, which closes the passwd line. The password stands
    // in single quotes in the shell, so it must not contain one.
    writeText(dir_ + "/passwd",
              opt.user + ":" + shell("openssl passwd -apr1 '" + opt.password + "'"));
    // Squid applies the first http_access rule that matches, so this block is placed ahead of
    // "allow localhost"; after it, the login would not be asked for.
    auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir_ +
           "/passwd\n"
           "auth_param basic children 1\n"
           "auth_param basic realm vdpc-test\n"
           "acl authed proxy_auth REQUIRED\n"
           "http_access deny !authed\n";
  }
  for (int attempt = 1;; ++attempt) {
    // A fresh port for each attempt, as another process may take one between freePort() and
    // Squid's own bind.
    port_ = freePort();
    writeText(dir_ + "/squid.conf",
              "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + dir_ +
                  "/squid.pid\n"
                  "cache_log " +
                  dir_ + "/cache.log\naccess_log stdio:" + dir_ +
                  "/access.log squid\n"
                  "coredump_dir " +
                  dir_ + "\nhosts_file " + dir_ +
                  "/hosts\n"
                  "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
                  "acl CONNECT method CONNECT\nacl broker_ports port" +
                  ports + "\n" + auth +
                  "http_access deny CONNECT !broker_ports\n"
                  "http_access allow localhost\nhttp_access deny all\n");
    ChildSpec how;
    // -N keeps Squid in the foreground, so the Child holds the proxy's own PID.
    how.argv = {"squid", "-N", "-f", dir_ + "/squid.conf"};
    how.stderrPath = dir_ + "/stderr.log";
    child_ = Child(how);
    // An answering port is not enough: it could be another process while Squid has already exited.
    if (waitForPort(port_, std::chrono::seconds(10)) && child_.running()) return;
    child_.stop();
    if (attempt == 3) {
      throw std::runtime_error("squid did not start: " + readText(dir_ + "/stderr.log") +
                               readText(dir_ + "/cache.log"));
    }
  }
}

Squid::~Squid() {
  child_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Squid::url(const std::string& user, const std::string& password) const {
  std::string creds;
  // The credentials come from the caller, not from the options, so a test can also pass wrong
  // ones. Encoding keeps ":" and "@" inside them from splitting the URL.
  if (!user.empty()) creds = percentEncode(user) + ":" + percentEncode(password) + "@";
  return "http://" + creds + "127.0.0.1:" + std::to_string(port_);
}

std::string Squid::accessLog() const { return readText(dir_ + "/access.log"); }

}  // namespace vdpc::testlib
