#include "support/uri.h"

#include <gtest/gtest.h>

namespace vdpc::support {
namespace {

TEST(URIRef, SplitsTheComponentsAsWritten) {
  auto u = parseURIRef("HTTPS://u%41:p;w@[fe80::1%25eth0]:8443/a%2Fb?q=1&r#f/?");
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasAuthority);
  EXPECT_EQ(u->userinfo, "u%41:p;w");
  EXPECT_EQ(u->host, "[fe80::1%25eth0]");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a%2Fb");
  EXPECT_EQ(u->query, "q=1&r");
  EXPECT_EQ(u->fragment, "f/?");

  auto rel = parseURIRef("a/b:c");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->scheme, "");
  EXPECT_FALSE(rel->hasAuthority);
  EXPECT_EQ(rel->path, "a/b:c");
  EXPECT_FALSE(rel->query.has_value());

  auto empty = parseURIRef("s://:");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->host, "");
  EXPECT_EQ(empty->port, "");
  EXPECT_FALSE(empty->userinfo.has_value());
}

TEST(URIRef, IPLiterals) {
  for (const char* ok :
       {"[::]", "[::1]", "[1::]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6::8]", "[::ffff:192.0.2.1]",
        "[1:2:3:4:5:6:10.0.0.255]", "[ABCD:ef01::]", "[v1.a:b!]", "[fe80::a%25en0]"}) {
    EXPECT_TRUE(parseURIRef(std::string("x://") + ok + ":1/").has_value()) << ok;
  }
  for (const char* bad :
       {"[]", "[:]", "[:1::]", "[1:]", "[1:2:3:4:5:6:7]", "[1:2:3:4:5:6:7:8:9]", "[1::2::3]",
        "[12345::]", "[g::]", "[::1.2.3]", "[::1.2.3.04]", "[::1.2.3.4:5]", "[1.2.3.4]", "[v.x]",
        "[v1.]", "[fe80::1%25]", "[fe80::1%eth0]"}) {
    auto u = parseURIRef(std::string("x://") + bad + "/");
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_EQ(u.error().text(), "invalid IP literal host") << bad;
  }
}

TEST(URIRef, CheckURICharsAppliesTheGrammarBeyondTheAuthority) {
  auto ok = parseURIRef("http://h/a:b@c;d=e!$&'()*+,~?x=/?#y/?:@");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(checkURIChars(*ok).has_value());
  const std::pair<const char*, const char*> bad[] = {
      {"http://h/a b", "invalid character in path"},
      {"http://h/a?b c", "invalid character in query"},
      {"http://h/a?b%zz", "invalid character in query"},
      {"http://h/a#b#c", "invalid character in fragment"},
      {"http://h/<a>", "invalid character in path"},
  };
  for (const auto& [url, want] : bad) {
    auto u = parseURIRef(url);
    ASSERT_TRUE(u.has_value()) << url;
    auto st = checkURIChars(*u);
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_EQ(st.error().text(), want) << url;
  }
}

TEST(MaskPassword, HidesPasswordsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tcp://u:secret@h:1883/x", "tcp://u:xxxxx@h:1883/x"},
      {"tcp://u@h:1883", "tcp://u@h:1883"},
      {"tcp://h:1883", "tcp://h:1883"},
      {"u:secret@1.2.3.4:1883", "u:xxxxx@1.2.3.4:1883"},  // does not even parse
      {"tcp://u:se/cr@et@h", "tcp://u:xxxxx@h"},
      {"//u:secret@h/a://b", "//u:xxxxx@h/a://b"},
      {"u:secret@h/?next=http://x", "u:xxxxx@h/?next=http://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskPassword(c.in), c.out) << c.in;
}

TEST(WithoutUserinfo, LeavesOutUserInformation) {
  EXPECT_EQ(withoutUserinfo("https://u:SECRET@h:1/p?q@x"), "https://h:1/p?q@x");
  EXPECT_EQ(withoutUserinfo("http://h/p@x"), "http://h/p@x");
  EXPECT_EQ(withoutUserinfo("not a url"), "not a url");
}

}  // namespace
}  // namespace vdpc::support
