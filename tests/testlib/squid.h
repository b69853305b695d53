// A real squid proxy on loopback for integration tests, from a private
// configuration, cache and log folder: CONNECT only to the ports named, Basic
// authentication through squid's own helper when a user is given, and host
// names that squid alone can resolve (the agent cannot), so a broker behind
// such a name is reachable only through the proxy. Started in the foreground,
// stopped by PID.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "child.h"

namespace vdpc::testlib {

struct SquidOptions {
  std::vector<int> connectPorts;             // CONNECT is refused to any other port
  std::map<std::string, std::string> hosts;  // name -> address, for squid alone
  std::string user, password;                // set: Basic authentication required
};

class Squid {
 public:
  explicit Squid(SquidOptions opt);  // starts; throws when it cannot
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  int port() const { return port_; }
  // http://[user:password@]127.0.0.1:port, the credentials percent-encoded.
  std::string url(const std::string& user = "", const std::string& password = "") const;
  std::string accessLog() const;

 private:
  std::string dir_;
  int port_ = 0;
  Child child_;
};

}  // namespace vdpc::testlib
