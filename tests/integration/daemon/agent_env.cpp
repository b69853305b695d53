#include "agent_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/json.h"

namespace vdpc::testlib {

namespace json = support::json;

namespace {
const std::string kSource = VDPC_SOURCE_DIR;
}  // namespace

std::string AgentRuntime::path(const std::string& hostPath) const {
  if (!windows) return hostPath;
  // Wine's drive Z: is the root of this machine.
  std::string p = "Z:" + hostPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

AgentRuntime AgentRuntime::native() {
  AgentRuntime rt;
  rt.command = {std::string(VDPC_BINARY_DIR) + "/vellicore-dpc"};
  rt.env = {{"PATH", kSource + "/tests/fakes:/usr/bin:/bin"}, {"TZ", "UTC"}};
  return rt;
}

AgentRuntime AgentRuntime::wine(const std::string& winBuild, const std::string& prefix) {
  AgentRuntime rt;
  rt.windows = true;
  rt.command = {"wine", winBuild + "/vellicore-dpc.exe"};
  const char* shared = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  rt.env = {{"PATH", "/usr/bin:/bin"},
            {"HOME", home ? home : "/root"},
            {"WINEPREFIX", !prefix.empty()          ? prefix
                           : shared && *shared != 0 ? shared
                                                    : winBuild + "/wineprefix"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            // Wine reads the Unix command line and file names in this locale.
            {"LANG", "C.UTF-8"},
            {"TZ", "UTC"}};
  rt.programData = rt.env["WINEPREFIX"] + "/drive_c/ProgramData";
  // Before Wine's own stand-ins for the system's programs.
  rt.env["WINEPATH"] = rt.path(winBuild + "/fakes");
  rt.env["VDPC_FAKE_FIXTURES"] = rt.path(kSource + "/tests/fakes/fixtures/typical-pc");
  return rt;
}

void AgentRuntime::installSystemFakes(const std::string& winBuild,
                                      const std::vector<std::string>& tools) const {
  namespace fs = std::filesystem;
  const fs::path system = env.at("WINEPREFIX") + "/drive_c/windows/system32";
  for (const auto& tool : tools) {
    const fs::path to =
        tool == "powershell.exe" ? system / "WindowsPowerShell/v1.0/powershell.exe" : system / tool;
    const std::string fake = readText(winBuild + "/fakes/" + tool);
    ASSERT_FALSE(fake.empty()) << "no fake " << tool;
    if (readText(to.string()) == fake) continue;
    const std::string tmp = to.string() + ".vdpc-" + std::to_string(::getpid());
    writeText(tmp, fake);
    std::error_code ec;
    fs::rename(tmp, to, ec);
    ASSERT_FALSE(ec) << to << ": " << ec.message();
  }
}

AgentEnv::AgentEnv(AgentEnvOptions opt)
    : runtime_(std::move(opt.runtime)), device_(std::move(opt.device)), broker_(opt.broker) {
  dir_ = makeTempDir("vdpc-agent");
  if (broker_ == nullptr) {
    ownBroker_ = std::make_unique<Broker>();
    broker_ = ownBroker_.get();
  }
}

AgentEnv::~AgentEnv() {
  agent_.stop(std::chrono::milliseconds(500));
  server_.stop();
  ownBroker_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void AgentEnv::startServer() {
  ChildSpec procSpec;
  // A port the server picks and names: one picked here could be taken by a
  // test running beside this one before the server binds it.
  procSpec.argv = {std::string(VDPC_BINARY_DIR) + "/tools/devserver/devserver",
                   "--port",
                   "0",
                   "--port-file",
                   dir_ + "/api.port",
                   "--enrollment",
                   std::string("CODE-1:") + kEnrollToken,
                   "--reusable",
                   "--tenant-id",
                   kTenant,
                   "--device-id",
                   device_,
                   "--device-token",
                   kDeviceToken,
                   "--accept-token",
                   kDeviceToken,
                   "--broker",
                   broker_->url(),
                   "--records",
                   dir_ + "/records.jsonl",
                   "--control",
                   "--lifetime",
                   "600"};
  procSpec.stderrPath = dir_ + "/devserver.log";
  server_ = Child(procSpec);
  apiPort_ = waitForPortFile(dir_ + "/api.port", std::chrono::seconds(10));
  ASSERT_NE(apiPort_, 0) << readText(dir_ + "/devserver.log");
}

void AgentEnv::writeConfig(const std::string& extra) {
  const std::string api =
      apiURL_.empty() ? "http://127.0.0.1:" + std::to_string(apiPort_) + "/" : apiURL_;
  writeText(configPath(), "api_url: " + api + "\ndevice_file: '" +
                              runtime_.path(dir_ + "/device.json") + "'\n" + extra);
}

void AgentEnv::writeDevice(const std::string& brokerURL) {
  const std::string broker = brokerURL.empty() ? broker_->url() : brokerURL;
  writeText(dir_ + "/device.json", std::string("{\"tenant_id\":\"") + kTenant +
                                       "\",\"device_id\":\"" + device_ + "\",\"device_jwt\":\"" +
                                       kDeviceToken + "\",\"mqtt_broker\":\"" + broker + "\"}");
}

std::map<std::string, std::string> AgentEnv::agentEnv(
    const std::map<std::string, std::string>& extra) const {
  auto env = runtime_.env;
  env["VDPC_FAKE_LOG"] = runtime_.path(dir_ + "/tools.jsonl");
  env["ProgramData"] = runtime_.path(programDataDir());
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

void startSubscribed(AgentEnv& env, const std::string& extraConfig) {
  env.writeConfig(extraConfig);
  env.startAgent();
  ASSERT_TRUE(env.waitForLog("\"msg\":\"mqtt subscribed\"")) << env.agentLog();
}

void startStoppable(AgentEnv& env, const std::string& extraConfig) {
  auto heartbeats = [&] {
    size_t n = 0;
    for (auto& r : env.records()) n += r.kind == "heartbeat";
    return n;
  };
  const size_t before = heartbeats();
  startSubscribed(env, extraConfig);
  ASSERT_TRUE(eventually([&] { return heartbeats() > before; }, std::chrono::seconds(10)));
  sleepMs(300);
}

void AgentEnv::startAgent(const std::map<std::string, std::string>& env, const std::string& cwd) {
  ChildSpec procSpec;
  procSpec.cwd = cwd;
  procSpec.argv = runtime_.command;
  procSpec.argv.insert(procSpec.argv.end(), {"run", "--config", configArg()});
  procSpec.clearEnv = true;
  procSpec.env = agentEnv(env);
  // Every run appends to one log, so a restarted agent's lines follow the first's.
  procSpec.stderrPath = dir_ + "/agent.log";
  procSpec.stdoutPath = dir_ + "/agent.out";
  agent_ = Child(procSpec);
  ++agentRuns_;
}

int AgentEnv::runOnce(const std::vector<std::string>& args, std::string* err, std::string* out,
                      const std::map<std::string, std::string>& env) {
  ChildSpec procSpec;
  procSpec.argv = runtime_.command;
  procSpec.argv.insert(procSpec.argv.end(), args.begin(), args.end());
  procSpec.clearEnv = true;
  procSpec.env = agentEnv(env);
  const std::string base = dir_ + "/once-" + std::to_string(agentRuns_++);
  const std::string errPath = base + ".log";
  procSpec.stderrPath = errPath;
  procSpec.stdoutPath = base + ".out";
  Child c(procSpec);
  auto st = c.wait(std::chrono::seconds(60));
  if (err) *err = readText(errPath);
  if (out) *out = readText(procSpec.stdoutPath);
  // Keep everything the agent printed for the secret check.
  writeText(dir_ + "/agent.log", agentLog() + readText(errPath));
  return st.value_or(-1);
}

void AgentEnv::startNewLog() const {
  expectNoSecretsInOutput();
  expectNoSanitizerReports();
  std::remove((dir_ + "/agent.log").c_str());
}

std::string AgentEnv::agentLog() const { return readText(dir_ + "/agent.log"); }

std::vector<std::string> AgentEnv::agentLines() const {
  std::vector<std::string> lines;
  std::istringstream in(agentLog());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int AgentEnv::logCount(const std::string& part) const {
  int n = 0;
  for (const auto& l : agentLines()) n += l.find(part) != std::string::npos;
  return n;
}

bool AgentEnv::waitForLog(const std::string& part, int count,
                          std::chrono::milliseconds timeout) const {
  return eventually([&] { return logCount(part) >= count; }, timeout);
}

std::vector<ServerRecord> AgentEnv::records() const {
  std::vector<ServerRecord> out;
  std::istringstream in(readText(dir_ + "/records.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v) continue;
    ServerRecord r;
    json::Errors errs;
    json::Fields f;
    std::string bodyStatus;
    f.text("kind", r.kind).text("path", r.path).text("id", r.id).raw("body", r.body);
    f.read(*v, errs);
    if (auto b = json::parse(r.body)) {
      json::Fields bf;
      bf.text("status", r.status);
      bf.read(*b, errs);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ServerRecord> AgentEnv::acks(const std::string& id) const {
  std::vector<ServerRecord> out;
  for (auto& r : records()) {
    if (r.kind == "ack" && r.id == id) out.push_back(r);
  }
  return out;
}

bool AgentEnv::waitForAcks(const std::string& id, size_t n,
                           std::chrono::milliseconds timeout) const {
  return eventually([&] { return acks(id).size() >= n; }, timeout);
}

std::string AgentEnv::toolLog() const { return readText(dir_ + "/tools.jsonl"); }

std::string AgentEnv::setFault(const std::string& body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(apiPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req =
      "POST /_control/fault HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string why;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = std::string("connect: ") + std::strerror(errno);
  } else if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    why = std::string("send: ") + std::strerror(errno);
  }
  std::string answer;
  char buf[512];
  ssize_t n = 0;
  while (why.empty() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
  if (why.empty() && n < 0) why = std::string("recv: ") + std::strerror(errno);
  ::close(fd);
  if (why.empty() && answer.starts_with("HTTP/1.1 204")) return "";
  return "control request failed: " + (why.empty() ? "answer: " + answer : why) +
         "\nreference server's log:\n" + readText(dir_ + "/devserver.log");
}

void AgentEnv::expectNoSecretsInOutput() const {
  const std::string out = agentLog() + readText(dir_ + "/agent.out");
  EXPECT_EQ(out.find(kDeviceToken), std::string::npos) << "device token printed";
  EXPECT_EQ(out.find(kEnrollToken), std::string::npos) << "enrollment token printed";
}

void AgentEnv::expectNoSanitizerReports() const {
  // A sanitized agent halts on its first report; this names the cause.
  const std::string out = agentLog();
  for (const char* mark :
       {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(out.find(mark), std::string::npos) << mark << " report in the agent's output:\n"
                                                 << out;
  }
}

}  // namespace vdpc::testlib
