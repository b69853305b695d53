// The fake powershell.exe on PATH for one test: a fixture set, a call log, and
// PATH restored afterwards. See tests/fakes/README.md for the protocol.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.h"

namespace vdpc::inventory::testing {

namespace fs = std::filesystem;

inline const std::string kFakes = VDPC_SOURCE_DIR "/tests/fakes";

inline std::string fixtureSet(const std::string& name) { return kFakes + "/fixtures/" + name; }

struct Call {
  std::string tool;
  std::vector<std::string> argv;
  std::string stdinText;
};

class FakeHost {
 public:
  // fixtures: a set under tests/fakes/fixtures or any directory of answers.
  explicit FakeHost(const std::string& fixtures, bool withPowerShell = true) {
    std::string tmpl = (fs::temp_directory_path() / "vdpc-inv-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directory(dir_ / "answers");
    fs::create_directory(dir_ / "empty-path");
    save("PATH", withPowerShell ? kFakes + ":/usr/bin:/bin" : (dir_ / "empty-path").string());
    save("VDPC_FAKE_LOG", (dir_ / "calls.jsonl").string());
    save("VDPC_FAKE_FIXTURES", fixtures.empty() ? (dir_ / "answers").string() : fixtures);
  }
  ~FakeHost() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // One answer of the private fixture set (used when constructed with "").
  void answer(const std::string& key, const std::string& out, int exitCode = 0) {
    std::ofstream(dir_ / "answers" / (key + ".out"), std::ios::binary) << out;
    std::ofstream(dir_ / "answers" / (key + ".exit")) << exitCode;
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(dir_ / "calls.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Call c;
      support::json::Fields f;
      f.text("tool", c.tool).texts("argv", c.argv).text("stdin", c.stdinText);
      auto st = support::json::decode(line, f);
      if (!st) c.tool = "unreadable log line: " + line;
      out.push_back(std::move(c));
    }
    return out;
  }

  // The command texts of the PowerShell calls, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.argv.empty() ? "" : c.argv.back());
    return out;
  }

 private:
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vdpc::inventory::testing
