// devserver: a small reference management server for tests and the demo.
// Flags are described in README.md.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "server.h"

namespace {

std::atomic<bool> gStop{false};
extern "C" void onSignal(int) { gStop = true; }

[[noreturn]] void usage(const std::string& why) {
  std::cerr
      << "devserver: " << why << "\n"
      << "usage: devserver [--port N] [--port-file PATH] [--enrollment CODE:TOKEN]...\n"
         "  [--reusable] [--tenant-id ID] [--device-id ID] [--device-token TOKEN]\n"
         "  [--broker URL] [--accept-token TOKEN]... [--records PATH]\n"
         "  [--status N] [--fault-body TEXT] [--fault-kind KIND] [--fault-cut] [--delay-ms N]\n"
         "  [--control] [--lifetime SECONDS] [--workers N]\n";
  std::exit(2);
}

int toInt(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 0 || n > 1000000000) usage("bad number for " + flag);
  return static_cast<int>(n);
}

devserver::Options parse(int argc, char** argv) {
  devserver::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--port") {
      o.port = toInt(flag, value());
    } else if (flag == "--port-file") {
      o.portFile = value();
    } else if (flag == "--enrollment") {
      std::string v = value();
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) usage("--enrollment wants CODE:TOKEN");
      o.enrollments[v.substr(0, colon)] = v.substr(colon + 1);
    } else if (flag == "--reusable") {
      o.reusable = true;
    } else if (flag == "--tenant-id") {
      o.tenantID = value();
    } else if (flag == "--device-id") {
      o.deviceID = value();
    } else if (flag == "--device-token") {
      o.deviceToken = value();
    } else if (flag == "--broker") {
      o.broker = value();
    } else if (flag == "--accept-token") {
      o.acceptTokens.insert(value());
    } else if (flag == "--records") {
      o.recordsPath = value();
    } else if (flag == "--status") {
      o.status = toInt(flag, value());
    } else if (flag == "--fault-body") {
      o.faultBody = value();
    } else if (flag == "--fault-kind") {
      o.faultKind = value();
    } else if (flag == "--fault-cut") {
      o.faultCut = true;
    } else if (flag == "--delay-ms") {
      o.delayMs = toInt(flag, value());
    } else if (flag == "--control") {
      o.control = true;
    } else if (flag == "--lifetime") {
      o.lifetimeS = toInt(flag, value());
    } else if (flag == "--workers") {
      o.workers = toInt(flag, value());
      if (o.workers < 1) usage("--workers wants at least 1");
    } else {
      usage("unknown flag " + flag);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options opt = parse(argc, argv);
  devserver::State state(opt);
  httplib::Server svr;
  svr.set_keep_alive_max_count(1000);
  svr.set_keep_alive_timeout(60);
  // Each kept-alive client holds a worker: a fleet needs one per agent.
  if (opt.workers > 0) {
    const size_t n = static_cast<size_t>(opt.workers);
    svr.new_task_queue = [n] { return new httplib::ThreadPool(n); };
  }
  state.routes(svr);

  int port = opt.port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "devserver: cannot listen on 127.0.0.1:" << opt.port << "\n";
    return 1;
  }
  if (!opt.portFile.empty()) {
    std::ofstream(opt.portFile + ".tmp") << port << "\n";
    std::rename((opt.portFile + ".tmp").c_str(), opt.portFile.c_str());
  }
  std::cerr << "devserver listening on http://127.0.0.1:" << port << std::endl;

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::thread watcher([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.lifetimeS);
    while (!gStop && (opt.lifetimeS == 0 || std::chrono::steady_clock::now() < end)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.shutdown();
    svr.stop();
  });
  svr.listen_after_bind();
  gStop = true;
  watcher.join();
  return 0;
}
