// Which URLs a request can be built for.
#include <gtest/gtest.h>

#include "http/transport.h"

namespace vdpc::http {
namespace {

TEST(CheckURL, RequestsCanBeBuiltForEveryURLThatParses) {
  // Parses, even where no request can be sent: that is the transport's error.
  for (const char* ok :
       {"http://127.0.0.1:8080/base/api", "HTTPS://api.example", "https://[::1]:8443/x?q=1#f",
        "ftp://u:SECRET@api.example/", "http:/x", "api.example/x", "",
        "http://b\xc3\xbc"
        "cher.example/"}) {
    EXPECT_TRUE(checkURL(ok).has_value()) << ok;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"127.0.0.1:1/x", "parse \"127.0.0.1:1/x\": first path segment in URL cannot contain colon"},
      {"http://a b/", "parse \"http://a b/\": invalid character in host"},
      {"http://h:8o/", "parse \"http://h:8o/\": invalid port after host"},
      {"not a url/x", "parse \"not a url/x\": invalid character in path"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape in path"},
      {"http://u:SECRET word@h/", "parse \"http://h/\": invalid user information"},
  };
  for (const auto& [url, want] : bad) {
    auto st = checkURL(url);
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_EQ(st.error().text(), want);
  }
}

TEST(Transport, URLsThatParseButCannotBeRequestedFailLikeRequestsWithoutAnswer) {
  Transport http;
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://u:SECRET@api.example/x",
       "Post \"ftp://api.example/x\": unsupported protocol scheme \"ftp\""},
      {"api.example/x", "Post \"api.example/x\": unsupported protocol scheme \"\""},
      {"http:/x", "Post \"http:/x\": no host in URL"},
      {"http:///x", "Post \"http:///x\": no host in URL"},
  };
  for (const auto& [url, want] : cases) {
    Request req;
    req.url = url;
    auto resp = http.post(support::background(), req);
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_EQ(resp.error().text(), want);
  }
}

}  // namespace
}  // namespace vdpc::http
