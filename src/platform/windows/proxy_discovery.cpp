#include "platform/windows/proxy_discovery.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace vdpc::platform::win {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool defaultPort = true;
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<Origin> originOf(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, colon));
  const std::string fallback = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  if (fallback.empty()) return std::nullopt;
  std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - colon - 3);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  size_t hostEnd = authority.size();
  if (authority.starts_with('[')) {
    hostEnd = authority.find(']');
    if (hostEnd == std::string::npos) return std::nullopt;
    ++hostEnd;
  } else if (size_t c = authority.rfind(':'); c != std::string::npos) {
    hostEnd = c;
  }
  o.host = lower(authority.substr(0, hostEnd));
  if (o.host.empty()) return std::nullopt;
  o.port = hostEnd < authority.size() && authority[hostEnd] == ':' ? authority.substr(hostEnd + 1)
                                                                   : std::string();
  if (o.port.empty() || o.port == fallback) {
    o.port = fallback;
  } else {
    o.defaultPort = false;
  }
  return o;
}

// What the script is asked about: the origin alone, as its answers are kept.
std::string scriptUrl(const Origin& o) {
  return o.scheme + "://" + o.host + (o.defaultPort ? "" : ":" + o.port) + "/";
}

}  // namespace

std::string proxyOrigin(const std::string& url) {
  auto o = originOf(url);
  return o ? o->scheme + "://" + o->host + ":" + o->port : std::string();
}

struct ProxyDiscovery::State {
  ProxyApi api;
  DiscoveryTiming timing;
  std::mutex mu;
  std::condition_variable done;
  struct Entry {
    std::optional<SystemProxy> answer;
    std::chrono::steady_clock::time_point expires{};
    bool running = false;
    std::chrono::steady_clock::time_point waitUntil{};
  };
  std::map<std::string, Entry> entries;  // never erased: references stay valid
};

ProxyDiscovery::ProxyDiscovery(ProxyApi api, DiscoveryTiming timing)
    : state_(std::make_shared<State>()) {
  state_->api = std::move(api);
  state_->timing = timing;
}

std::optional<SystemProxy> ProxyDiscovery::proxyFor(const std::string& url) {
  if (auto fixed = state_->api.staticSetting()) return fixed;
  auto origin = originOf(url);
  if (!origin) return std::nullopt;
  const AutoProxySettings settings = state_->api.autoSettings();
  if (!settings.autoDetect && settings.autoConfigUrl.empty()) return std::nullopt;

  // Settings changed by policy make a new entry: the old answer no longer holds.
  const std::string key =
      proxyOrigin(url) + (settings.autoDetect ? " auto " : " ") + settings.autoConfigUrl;
  std::unique_lock lk(state_->mu);
  State::Entry& e = state_->entries[key];
  const auto now = state_->api.now();
  if (!e.running && now < e.expires) return e.answer;
  if (!e.running) {
    e.running = true;
    e.waitUntil = std::chrono::steady_clock::now() + state_->timing.bound;
    auto lookup = [state = state_, &e, settings, target = scriptUrl(*origin)] {
      std::optional<SystemProxy> answer;
      if (!settings.autoConfigUrl.empty()) {
        answer = state->api.runScript(target, settings.autoConfigUrl);
      }
      if (!answer && settings.autoDetect) answer = state->api.runScript(target, "");
      if (answer && answer->servers.empty()) answer.reset();  // the script said DIRECT
      if (answer) answer->source = SystemProxy::Source::script;
      std::lock_guard g(state->mu);
      e.answer = std::move(answer);
      e.expires = state->api.now() + state->timing.keep;
      e.running = false;
      state->done.notify_all();
    };
    try {
      std::thread(std::move(lookup)).detach();
    } catch (const std::system_error&) {
      e.running = false;  // no thread to spare: direct this time
      return std::nullopt;
    }
  }
  state_->done.wait_until(lk, e.waitUntil, [&] { return !e.running; });
  if (e.running) return std::nullopt;
  return e.answer;
}

}  // namespace vdpc::platform::win
