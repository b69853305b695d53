#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "http/proxy_auth.h"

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
           {{}, "http", {"sys:8080", "system setting"}},
           {{}, "https", {"sys:8080", "system setting"}},
           {{}, "wss", {"sys:8080", "system setting"}},
           {{}, "ws", {"sys:8080", "system setting"}},
           // The system's setting is for the web's schemes alone.
           {{}, "mqtts", {"", "none"}},
           {{}, "tcp", {"", "none"}},
           {{{"HTTP_PROXY", "env:1"}}, "http", {"env:1", "HTTP_PROXY"}},
           {{{"http_proxy", "low:1"}}, "http", {"low:1", "http_proxy"}},
           {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, "http", {"up:1", "HTTP_PROXY"}},
           {{{"HTTP_PROXY", ""}, {"http_proxy", "low:1"}}, "ws", {"low:1", "http_proxy"}},
           // Any variable, even one for the other scheme or an empty one, turns
           // the system setting off.
           {{{"HTTP_PROXY", "env:1"}}, "https", {"", "none"}},
           {{{"no_proxy", "x"}}, "http", {"", "none"}},
           {{{"HTTPS_PROXY", ""}}, "http", {"", "none"}},
           {{{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "a,b"}}, "https", {"s:1", "HTTPS_PROXY"}},
           // Which variable for which scheme, ALL_PROXY behind the web's own.
           {{{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "h:1"}}, "wss", {"s:1", "HTTPS_PROXY"}},
           {{{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "h:1"}}, "ws", {"h:1", "HTTP_PROXY"}},
           {{{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "h:1"}}, "mqtts", {"", "none"}},
           {{{"HTTPS_PROXY", "s:1"}, {"ALL_PROXY", "a:1"}}, "tcp", {"a:1", "ALL_PROXY"}},
           {{{"all_proxy", "a:1"}}, "ssl", {"a:1", "all_proxy"}},
           {{{"ALL_PROXY", "a:1"}}, "wss", {"a:1", "ALL_PROXY"}},
           {{{"ALL_PROXY", "a:1"}, {"HTTPS_PROXY", "s:1"}}, "https", {"s:1", "HTTPS_PROXY"}},
           {{{"ALL_PROXY", "a:1"}}, "unix", {"", "none"}},
           {{{"ALL_PROXY", "a:1"}, {"no_proxy", "example.com"}}, "mqtt", {"", "no_proxy"}},
           {{{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "*"}}, "wss", {"", "NO_PROXY"}},
       }) {
    asked = 0;
    EXPECT_EQ(chooseProxy(c.scheme, "api.example.com", envOf(c.env), system), c.want)
        << c.scheme << " with " << c.env.size() << " variables";
    // The system is asked only when it decides: a proxy script takes time.
    const bool web =
        c.scheme == "http" || c.scheme == "https" || c.scheme == "ws" || c.scheme == "wss";
    EXPECT_EQ(asked, c.env.empty() && web ? 1 : 0) << c.scheme << " with " << c.env.size();
  }
  EXPECT_EQ(chooseProxy("http", "h", envOf({}), fixed(std::nullopt)), (ProxyChoice{"", "none"}));
  platform::SystemProxy script{"pac:3128", ""};
  script.source = platform::SystemProxy::Source::script;
  EXPECT_EQ(chooseProxy("wss", "h", envOf({}), fixed(script)),
            (ProxyChoice{"pac:3128", "system proxy script"}));
}

TEST(Proxy, SystemServersPerSchemeAndItsBypassList) {
  struct Case {
    std::string servers, bypass, scheme, host, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http=p1:80;https=p2:443", "", "https", "h.example.com", "p2:443"},
           {"http=p1:80;https=p2:443", "", "http", "h.example.com", "p1:80"},
           {"http=p1:80;https=p2:443", "", "wss", "h.example.com", "p2:443"},
           {"http=p1:80;https=p2:443", "", "ws", "h.example.com", "p1:80"},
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
    auto got =
        chooseProxy(c.scheme, c.host, envOf({}), fixed(platform::SystemProxy{c.servers, c.bypass}));
    EXPECT_EQ(got.proxy, c.want) << c.servers << " / " << c.bypass << " / " << c.scheme << "://"
                                 << c.host;
  }
  EXPECT_EQ(chooseProxy("http", "intranet", envOf({}), fixed({{"p:1", "<local>"}})),
            (ProxyChoice{"", "system bypass list"}));
}

TEST(Proxy, NoProxyListsAsCurlReadsThem) {
  struct Case {
    std::string list, host;
    bool bypass;
  };
  for (const auto& c : std::vector<Case>{
           {"*", "anything.example", true},
           {"example.com", "example.com", true},
           {"example.com", "broker.EXAMPLE.com", true},
           {".example.com", "broker.example.com", true},
           {".example.com", "example.com", true},
           {"example.com", "badexample.com", false},
           {"example.com", "example.com.evil", false},
           {"Example.COM.", "example.com", true},
           {"a.test, example.com ,b.test", "example.com", true},
           {"a.test example.com", "example.com", true},
           {"a.test,,b.test", "example.com", false},
           {"", "example.com", false},
           {"127.0.0.1", "127.0.0.1", true},
           {"127.0.0.1", "127.0.0.10", false},
           {"10.0.0.0/8", "10.20.30.40", true},
           {"10.0.0.0/8", "11.0.0.1", false},
           {"192.168.1.0/24", "192.168.1.77", true},
           {"192.168.1.0/24", "192.168.2.1", false},
           {"0.0.0.0/0", "8.8.8.8", true},
           {"010.0.0.0/8", "10.1.2.3", true},
           {"10.0.0.0/33", "10.0.0.1", false},
           {"10.0.0.0/8", "ten.example", false},
           {"::1", "::1", true},
           {"[::1]", "::1", true},
           {"localhost", "localhost.", true},
           {"*.example.com", "x.example.com", false},  // no globs: curl reads them as names
       }) {
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.bypass) << "\"" << c.list << "\" / " << c.host;
  }
}

TEST(Proxy, TheShownAddressHasNoCredentials) {
  struct Case {
    std::string url, address, host;
  } cases[] = {
      {"http://user:p%40ss@proxy.corp:3128", "proxy.corp:3128", "proxy.corp"},
      {"proxy.corp:8080", "proxy.corp:8080", "proxy.corp"},
      {"http://proxy.corp", "proxy.corp:1080", "proxy.corp"},
      {"https://u:p@proxy.corp/", "proxy.corp:443", "proxy.corp"},
      {"http://u:p@[::1]:3128", "[::1]:3128", "[::1]"},
      {"http://u:p@", "(unreadable proxy address)", "(unreadable proxy address)"},
  };
  for (const auto& c : cases) {
    const ProxyShown shown = showProxy(c.url);
    EXPECT_EQ(shown.address, c.address) << c.url;
    EXPECT_EQ(shown.host, c.host) << c.url;
  }
}

TEST(Proxy, TheAccountAnswersOnlyAProxyWithoutCredentialsAndOnlyWithSSPI) {
  struct Case {
    std::string proxy;
    bool sspi, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://proxy.corp:3128", true, true},
           {"proxy.corp:3128", true, true},
           {"http://proxy.corp:3128/", true, true},
           {"http://10.0.0.1:3128/a@b", true, true},  // not a user: after the path
           {"http://user:secret@proxy.corp:3128", true, false},
           {"user@proxy.corp:3128", true, false},
           {"http://:@proxy.corp:3128", true, false},
           {"http://proxy.corp:3128", false, false},
           {"", true, false},
       }) {
    EXPECT_EQ(answersAsAccount(c.proxy, c.sspi), c.want) << c.proxy << " sspi=" << c.sspi;
  }
}

}  // namespace
}  // namespace vdpc::http
