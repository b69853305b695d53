// The reference management server's state and routes: enrollment codes it may
// redeem, the device tokens it accepts, the fault it is told to inject, and the
// record of every request it has seen.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace devserver {

struct Options {
  int port = 0;
  std::string portFile;
  std::map<std::string, std::string> enrollments;  // code -> enrollment token
  bool reusable = false;
  std::string tenantID = "tenant-1";
  std::string deviceID = "device-1";
  std::string deviceToken;  // empty: a random one
  std::string broker;
  std::set<std::string> acceptTokens;
  std::string recordsPath;  // empty: standard output
  int status = 0;           // answer every API request with this status
  std::string faultBody;
  int delayMs = 0;
  std::string faultKind;  // empty: every kind
  bool faultCut = false;  // send half the answer, then drop the connection
  bool control = false;
  int lifetimeS = 0;
  int workers = 0;  // request threads; 0: the library's default
};

class State {
 public:
  explicit State(Options o);
  ~State();
  void routes(httplib::Server& svr);
  // Wakes delayed answers so the server can stop.
  void shutdown();

  struct Fault {
    int status = 0;
    std::string body;
    int delayMs = 0;
    std::string kind;
    bool cut = false;
    // A cut answer without a fault status still needs one to send.
    int answerStatus() const { return status != 0 ? status : 200; }
  };

 private:
  // Sleeps for the fault's delay; returns the fault when it applies to kind.
  std::optional<Fault> applyFault(const std::string& kind);
  bool authorized(const std::string& header);
  void record(const std::string& line);

  Options opt_;
  std::FILE* out_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Fault fault_;
  std::set<std::string> used_;
  std::set<std::string> tokens_;
  int issued_ = 0;
  std::vector<std::string> records_;
};

}  // namespace devserver
