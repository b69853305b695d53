#include <gtest/gtest.h>

#include "heartbeat/client.h"
#include "heartbeat/http.h"

namespace vdpc::heartbeat {
namespace {

TEST(EncodeAck, FirstAcknowledgementHasNullResult) {
  EXPECT_EQ(encodeAck("acked", std::nullopt, ""), R"({"error":"","result":null,"status":"acked"})");
}

TEST(EncodeAck, ResultKeysSortedTextsEscapedInvalidUTF8Replaced) {
  ResultMap r{{"stdout", std::string("a<b>&\xff\"")},
              {"ok", false},
              {"exit_code", int64_t{-1}},
              {"at", int64_t{1700000000}},
              {"stderr", std::string("")}};
  EXPECT_EQ(encodeAck("failed", r, "exit status 1\n"),
            R"({"error":"exit status 1\n","result":{"at":1700000000,"exit_code":-1,"ok":false,)"
            R"("stderr":"","stdout":"a\u003cb\u003e\u0026\ufffd\""},"status":"failed"})");
}

TEST(EscapePathSegment, KeepsWhatAPathSegmentMayHoldAndNothingCanLeaveIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"cmd-1", "cmd-1"},
      {"AZaz09-_~", "AZaz09-_~"},
      {"", ""},
      // Sub-delimiters, ":", "@" and dots are path characters.
      {"x;y=z&w+v", "x;y=z&w+v"},
      {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {"v1.2", "v1.2"},
      {"...", "..."},
      {".a", ".a"},
      // A whole segment of dots would be a dot segment.
      {".", "%2E"},
      {"..", "%2E%2E"},
      // Everything else is encoded.
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"a b%", "a%20b%25"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
  EXPECT_EQ(escapePathSegment(std::string_view("\0\x1f\x7f", 3)), "%00%1F%7F");
}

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

TEST(HTTPClient, URLsThatParseButCannotBeRequestedFailLikeRequestsWithoutAnswer) {
  HTTPClient http;
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://u:SECRET@api.example/x",
       "Post \"ftp://api.example/x\": unsupported protocol scheme \"ftp\""},
      {"api.example/x", "Post \"api.example/x\": unsupported protocol scheme \"\""},
      {"http:/x", "Post \"http:/x\": no host in URL"},
      {"http:///x", "Post \"http:///x\": no host in URL"},
  };
  for (const auto& [url, want] : cases) {
    HTTPRequest req;
    req.url = url;
    auto resp = http.post(support::background(), req);
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_EQ(resp.error().text(), want);
  }
}

TEST(DisplayURL, LeavesOutUserInformation) {
  EXPECT_EQ(displayURL("https://u:SECRET@h:1/p?q@x"), "https://h:1/p?q@x");
  EXPECT_EQ(displayURL("http://h/p@x"), "http://h/p@x");
  EXPECT_EQ(displayURL("not a url"), "not a url");
}

}  // namespace
}  // namespace vdpc::heartbeat
