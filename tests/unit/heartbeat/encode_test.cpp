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

TEST(CheckURL, RejectsWhatCannotBeRequested) {
  EXPECT_TRUE(checkURL("http://127.0.0.1:8080/base/api").has_value());
  EXPECT_TRUE(checkURL("HTTPS://api.example").has_value());
  for (const char* bad : {"", "api.example/x", "ftp://api.example/", "http://", "http//x/y",
                          "http://a b/", "http://h:99999/"}) {
    auto st = checkURL(bad);
    EXPECT_FALSE(st.has_value()) << bad;
  }
  auto st = checkURL("ftp://u:SECRET@api.example/");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unsupported protocol scheme \"ftp\"");
}

TEST(DisplayURL, LeavesOutUserInformation) {
  EXPECT_EQ(displayURL("https://u:SECRET@h:1/p?q@x"), "https://h:1/p?q@x");
  EXPECT_EQ(displayURL("http://h/p@x"), "http://h/p@x");
  EXPECT_EQ(displayURL("not a url"), "not a url");
}

}  // namespace
}  // namespace vdpc::heartbeat
