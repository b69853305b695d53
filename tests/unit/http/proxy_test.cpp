#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>


namespace vdpc::http {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

SystemLookup fixed(std::optional<platform::SystemProxy> answer) {
  return [answer] { return answer; };
}

TEST(Proxy, TheVariablesComeFirstAndTheSystemSettingOnlyWithoutAnyOfThem) {
  int asked = 0;
  const SystemLookup system = [&] {
    ++asked;
    return std::optional<platform::SystemProxy>({"sys:8080", ""});
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    ProxyChoice want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "http", {"sys:8080", ""}},
           {{}, "https", {"sys:8080", ""}},
           {{{"HTTP_PROXY", "env:1"}}, "http", {"env:1", ""}},
           {{{"http_proxy", "low:1"}}, "http", {"low:1", ""}},
           {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, "http", {"up:1", ""}},
           // Any variable, even one for the other scheme or an empty one, turns
           // the system setting off.
           {{{"HTTP_PROXY", "env:1"}}, "https", {"", ""}},
           {{{"no_proxy", "x"}}, "http", {"", "x"}},
           {{{"HTTPS_PROXY", ""}}, "http", {"", ""}},
           {{{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "a,b"}}, "https", {"s:1", "a,b"}},
       }) {
    asked = 0;
    EXPECT_EQ(chooseProxy(c.scheme, "api.example.com", envOf(c.env), system), c.want)
        << c.scheme << " with " << c.env.size() << " variables";
    // The system is asked only when it decides: a proxy script takes time.
    EXPECT_EQ(asked, c.env.empty() ? 1 : 0) << c.scheme << " with " << c.env.size();
  }
  EXPECT_EQ(chooseProxy("http", "h", envOf({}), fixed(std::nullopt)), (ProxyChoice{"", ""}));
}

TEST(Proxy, SystemServersPerSchemeAndItsBypassList) {
  struct Case {
    std::string servers, bypass, scheme, host, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http=p1:80;https=p2:443", "", "https", "h.example.com", "p2:443"},
           {"http=p1:80;https=p2:443", "", "http", "h.example.com", "p1:80"},
           {"http=p1:80", "", "https", "h.example.com", ""},
           {"HTTPS=p2:443 p3:3128", "", "https", "h", "p2:443"},
           {"p3:3128", "", "https", "h.example.com", "p3:3128"},
           {"p3:3128", "<local>", "http", "intranet", ""},
           {"p3:3128", "<local>", "http", "intranet.corp", "p3:3128"},
           {"p3:3128", "*.Example.COM; 10.*", "http", "api.example.com", ""},
           {"p3:3128", "*.example.com;10.*", "http", "example.com", "p3:3128"},
           {"p3:3128", "*.example.com;10.*", "http", "10.1.2.3", ""},
           {"p3:3128", "*.example.com;10.*", "http", "110.1.2.3", "p3:3128"},
           {"p3:3128", "api*host", "http", "api-1.host", ""},
           {"p3:3128", "127.0.0.1", "http", "127.0.0.1", ""},
       }) {
    EXPECT_EQ(
        chooseProxy(c.scheme, c.host, envOf({}), fixed(platform::SystemProxy{c.servers, c.bypass})),
        (ProxyChoice{c.want, ""}))
        << c.servers << " / " << c.bypass << " / " << c.scheme << "://" << c.host;
  }
}

}  // namespace
}  // namespace vdpc::http
