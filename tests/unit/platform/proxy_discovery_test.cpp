#include "platform/windows/proxy_discovery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vdpc::platform::win {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Source = SystemProxy::Source;

// WinHTTP as the test sets it up: each script run is recorded, and answered
// from pac (keyed by the PAC URL, "" for the one discovery finds).
struct FakeWinHttp {
  std::mutex mu;
  std::optional<SystemProxy> fixed;
  AutoProxySettings settings;
  std::map<std::string, std::optional<SystemProxy>> pac;
  std::vector<std::pair<std::string, std::string>> runs;  // url, PAC URL
  Clock::time_point now = Clock::now();
  int clockReads = 0;
  // While closed, script runs wait for it (a slow discovery).
  bool gateOpen = true;
  std::condition_variable gate;

  ProxyApi api() {
    return {
        [this] { return fixed; },
        [this] { return settings; },
        [this](const std::string& url, const std::string& pacUrl) {
          std::unique_lock lk(mu);
          runs.emplace_back(url, pacUrl);
          gate.wait(lk, [&] { return gateOpen; });
          auto it = pac.find(pacUrl);
          return it == pac.end() ? std::nullopt : it->second;
        },
        [this] {
          std::lock_guard lk(mu);
          ++clockReads;
          gate.notify_all();
          return now;
        },
    };
  }
  size_t runCount() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

SystemProxy script(std::string servers) { return {std::move(servers), "", Source::script}; }

TEST(ProxyDiscovery, OriginsAreWhatAnswersAreKeptUnder) {
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://API.Example.com/v1/x?y#z", "https://api.example.com:443"},
           {"HTTP://h", "http://h:80"},
           {"http://u:p@h:8080/p", "http://h:8080"},
           {"https://[::1]:8443/", "https://[::1]:8443"},
           {"https://[::1]/", "https://[::1]:443"},
           {"https://h:443", "https://h:443"},
           {"ftp://h/", ""},
           {"h:80", ""},
           {"http:///x", ""},
       }) {
    EXPECT_EQ(proxyOrigin(url), want) << url;
  }
}

TEST(ProxyDiscovery, TheStaticSettingThenTheConfiguredScriptThenDiscovery) {
  const SystemProxy setting{"static:3128", "<local>", Source::setting};
  struct Case {
    const char* name;
    std::optional<SystemProxy> fixed;
    AutoProxySettings settings;
    std::map<std::string, std::optional<SystemProxy>> pac;
    std::optional<SystemProxy> want;
    std::vector<std::string> pacUrlsRun;
  };
  const std::string cfg = "http://wpad.corp/proxy.pac";
  for (const auto& c : std::vector<Case>{
           {"static setting", setting, {true, cfg}, {{cfg, script("pac:1")}}, setting, {}},
           {"nothing automatic", {}, {false, ""}, {{"", script("pac:1")}}, {}, {}},
           {"configured script",
            {},
            {true, cfg},
            {{cfg, script("pac:1")}, {"", script("wpad:1")}},
            script("pac:1"),
            {cfg}},
           {"configured script says DIRECT",
            {},
            {true, cfg},
            {{cfg, script("")}, {"", script("wpad:1")}},
            {},
            {cfg}},
           {"configured script fails, discovery",
            {},
            {true, cfg},
            {{"", script("wpad:1")}},
            script("wpad:1"),
            {cfg, ""}},
           {"configured script fails, no discovery",
            {},
            {false, cfg},
            {{"", script("wpad:1")}},
            {},
            {cfg}},
           {"discovery alone",
            {},
            {true, ""},
            {{"", script("wpad:1;wpad:2")}},
            script("wpad:1;wpad:2"),
            {""}},
           {"discovery fails", {}, {true, ""}, {}, {}, {""}},
       }) {
    FakeWinHttp w;
    w.fixed = c.fixed;
    w.settings = c.settings;
    w.pac = c.pac;
    ProxyDiscovery d(w.api(), {.keep = 5min, .bound = 10s});
    EXPECT_EQ(d.proxyFor("https://mdm.example.com:8443/api/v1/x"), c.want) << c.name;
    std::vector<std::string> ran;
    for (const auto& [url, pacUrl] : w.runs) {
      EXPECT_EQ(url, "https://mdm.example.com:8443/") << c.name;
      ran.push_back(pacUrl);
    }
    EXPECT_EQ(ran, c.pacUrlsRun) << c.name;
  }
}

TEST(ProxyDiscovery, AnswersAreKeptPerOriginForAWhileAndPerSettings) {
  FakeWinHttp w;
  w.settings = {true, ""};
  w.pac[""] = script("wpad:1");
  ProxyDiscovery d(w.api(), {.keep = 5min, .bound = 10s});

  EXPECT_EQ(d.proxyFor("https://a.example.com/x"), script("wpad:1"));
  EXPECT_EQ(d.proxyFor("https://A.example.com:443/other"), script("wpad:1"));
  EXPECT_EQ(w.runCount(), 1u);
  // Another scheme, port or host is another question to the script.
  d.proxyFor("http://a.example.com/x");
  d.proxyFor("https://a.example.com:8443/x");
  d.proxyFor("https://b.example.com/x");
  EXPECT_EQ(w.runCount(), 4u);

  // A failed discovery is kept as well: requests do not pay for it each time.
  w.pac.clear();
  {
    std::lock_guard lk(w.mu);
    w.now += 5min;
  }
  EXPECT_EQ(d.proxyFor("https://a.example.com/x"), std::nullopt);
  EXPECT_EQ(w.runCount(), 5u);
  w.pac[""] = script("wpad:2");
  {
    std::lock_guard lk(w.mu);
    w.now += 4min;
  }
  EXPECT_EQ(d.proxyFor("https://a.example.com/x"), std::nullopt);
  EXPECT_EQ(w.runCount(), 5u);
  {
    std::lock_guard lk(w.mu);
    w.now += 1min;
  }
  EXPECT_EQ(d.proxyFor("https://a.example.com/x"), script("wpad:2"));
  EXPECT_EQ(w.runCount(), 6u);

  // A configured URL appearing (group policy) is not answered from the old entry.
  w.settings.autoConfigUrl = "http://pac/";
  w.pac["http://pac/"] = script("pac:1");
  EXPECT_EQ(d.proxyFor("https://a.example.com/x"), script("pac:1"));
}

TEST(ProxyDiscovery, ASlowLookupSendsRequestsDirectUntilItEnds) {
  FakeWinHttp w;
  w.settings = {true, ""};
  w.pac[""] = script("wpad:1");
  w.gateOpen = false;
  ProxyDiscovery d(w.api(), {.keep = 5min, .bound = 200ms});

  const auto start = Clock::now();
  EXPECT_EQ(d.proxyFor("https://a.example.com/"), std::nullopt);
  EXPECT_GE(Clock::now() - start, 200ms);
  // The lookup still runs: the next request neither waits nor starts another.
  EXPECT_EQ(d.proxyFor("https://a.example.com/"), std::nullopt);
  EXPECT_EQ(w.runCount(), 1u);

  {
    std::lock_guard lk(w.mu);
    w.gateOpen = true;
  }
  w.gate.notify_all();
  std::optional<SystemProxy> got;
  for (auto until = Clock::now() + 10s; !got && Clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    got = d.proxyFor("https://a.example.com/");
  }
  EXPECT_EQ(got, script("wpad:1"));
  EXPECT_EQ(w.runCount(), 1u);
}

TEST(ProxyDiscovery, ALookupThatOutlivesItsOwnerEndsSafely) {
  FakeWinHttp w;
  w.settings = {true, ""};
  w.gateOpen = false;
  {
    ProxyDiscovery d(w.api(), {.keep = 5min, .bound = 10ms});
    EXPECT_EQ(d.proxyFor("https://a.example.com/"), std::nullopt);
  }
  {
    std::lock_guard lk(w.mu);
    w.gateOpen = true;
  }
  w.gate.notify_all();
  // The lookup's thread stores its answer in the state it shares, not in the
  // gone object (sanitizer builds catch a use after free); its last touch of
  // w is the clock read that dates the answer.
  std::unique_lock lk(w.mu);
  EXPECT_TRUE(w.gate.wait_for(lk, 10s, [&] { return w.clockReads == 2; }));
  EXPECT_EQ(w.runs.size(), 1u);
}

}  // namespace
}  // namespace vdpc::platform::win
