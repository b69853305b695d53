#include <gtest/gtest.h>

#include "api/client.h"

namespace vdpc::api {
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

}  // namespace
}  // namespace vdpc::api
