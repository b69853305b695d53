#include <gtest/gtest.h>

#include "enroll/enroll.h"

namespace vdpc::enroll {
namespace {

struct Good {
  const char* link;
  const char* code;
  const char* token;
  const char* api;
};

TEST(ParseQR, Accepts) {
  const Good cases[] = {
      {"vellicore://enroll?code=C1&token=T1&api=https://api.example/x", "C1", "T1",
       "https://api.example/x"},
      {" \t\r\nvellicore://enroll?code=C1&token=T1\n\t ", "C1", "T1", ""},
      {"\u00a0vellicore://enroll?code=C1&token=T1\u3000", "C1", "T1", ""},
      {"VELLICORE://enroll?code=C1&token=T1", "C1", "T1", ""},
      {"VelliCore://enroll/?code=C1&token=T1", "C1", "T1", ""},
      {"vellicore://enroll/some/path?code=C1&token=T1#frag", "C1", "T1", ""},
      {"vellicore://someone:pw@enroll?code=C1&token=T1", "C1", "T1", ""},
      {"vellicore://a-._~%41!$&'()*+,;=:b@enroll?code=C1&token=T1", "C1", "T1", ""},
      {"vellicore://@enroll?code=C1&token=T1", "C1", "T1", ""},
      {"vellicore://enroll?code=a&code=b&token=T1", "a", "T1", ""},
      {"vellicore://enroll?code=a%20b&token=T1", "a b", "T1", ""},
      {"vellicore://enroll?code=a+b&token=T1", "a b", "T1", ""},
      {"vellicore://enroll?code=C1&token=x%26y%3Dz", "C1", "x&y=z", ""},
      {"vellicore://enroll?code=C1&token=x&y=z", "C1", "x", ""},
      {"vellicore://enroll?&&code=C1&&token=T1&", "C1", "T1", ""},
      {"vellicore://enroll?code=%zz&code=ok&token=T1", "ok", "T1", ""},
      {"vellicore://enroll?code=a;b&code=c&token=T1", "c", "T1", ""},
      {"vellicore://enroll?Code=X&code=C1&token=T1&API=y", "C1", "T1", ""},
      {"vellicore://enroll?code=C1&token=T1&api=http%3A%2F%2F127.0.0.1%3A9%2F", "C1", "T1",
       "http://127.0.0.1:9/"},
      {"vellicore://enroll?code=%20C%20&token==T=", " C ", "=T=", ""},
      {"vellicore://enroll?code=C1&token=T1#code=other", "C1", "T1", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseQR(c.link);
    ASSERT_TRUE(p.has_value()) << c.link << ": " << p.error().text();
    EXPECT_EQ(p->Code, c.code) << c.link;
    EXPECT_EQ(p->Token, c.token) << c.link;
    EXPECT_EQ(p->APIURL, c.api) << c.link;
  }
}

TEST(ParseQR, Rejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"vellicore://Enroll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore://enroll:443?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore://enroll:?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore:enroll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore:/enroll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"https://enroll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"enroll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"//enroll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore://enroll.example?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore://[::1]:7?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore://[v7.enroll]?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"vellicore://en%72oll?code=C1&token=SECRET-TOK", "QR is not vellicore://enroll"},
      {"", "QR is not vellicore://enroll"},
      {"vellicore://enroll?code=C1", "QR missing code or token"},
      {"vellicore://enroll?code=C1&token=", "QR missing code or token"},
      {"vellicore://enroll?code=C1&token", "QR missing code or token"},
      {"vellicore://enroll?token=SECRET-TOK", "QR missing code or token"},
      {"vellicore://enroll?code=%4&token=SECRET-TOK", "QR missing code or token"},
      {"vellicore://enroll?code=C1;x&token=SECRET-TOK", "QR missing code or token"},
      {"vellicore://enroll?code=C1&token=SECRET-TOK%", "QR missing code or token"},
      {"vellicore://enroll", "QR missing code or token"},
  };
  for (const auto& [link, want] : cases) {
    auto p = ParseQR(link);
    ASSERT_FALSE(p.has_value()) << link;
    EXPECT_EQ(p.error().text(), want) << link;
  }
}

TEST(ParseQR, AuthorityFollowsTheURIGrammar) {
  const std::pair<const char*, const char*> cases[] = {
      {"vellicore://some one@enroll?code=C1&token=SECRET-TOK", "invalid user information"},
      {"vellicore://a@b@enroll?code=C1&token=SECRET-TOK", "invalid user information"},
      {"vellicore://u%zz@enroll?code=C1&token=SECRET-TOK", "invalid user information"},
      {"vellicore://u\"<>@enroll?code=C1&token=SECRET-TOK", "invalid user information"},
      {"vellicore://enroll:https?code=C1&token=SECRET-TOK", "invalid port after host"},
      {"vellicore://enroll:4:4?code=C1&token=SECRET-TOK", "invalid port after host"},
      {"vellicore://enroll:-1?code=C1&token=SECRET-TOK", "invalid port after host"},
      {"vellicore://en roll?code=C1&token=SECRET-TOK", "invalid character in host"},
      {"vellicore://enroll%2?code=C1&token=SECRET-TOK", "invalid character in host"},
      {"vellicore://enr[o]ll?code=C1&token=SECRET-TOK", "invalid character in host"},
      {"vellicore://[::1?code=C1&token=SECRET-TOK", "missing ']' in host"},
      {"vellicore://[enroll]?code=C1&token=SECRET-TOK", "invalid IP literal host"},
      {"vellicore://[1:2:3:4:5:6:7:8:9]?code=C1&token=SECRET-TOK", "invalid IP literal host"},
      {"vellicore://[1::2::3]?code=C1&token=SECRET-TOK", "invalid IP literal host"},
      {"vellicore://[::256.1.1.1]?code=C1&token=SECRET-TOK", "invalid IP literal host"},
      {"vellicore://[::1]x?code=C1&token=SECRET-TOK", "invalid character after host"},
  };
  for (const auto& [link, cause] : cases) {
    auto p = ParseQR(link);
    ASSERT_FALSE(p.has_value()) << link;
    EXPECT_EQ(p.error().text(), std::string("bad QR url: ") + cause) << link;
  }
}

TEST(ParseQR, UnparsableLinksWrapTheParserErrorWithoutQuotingTheLink) {
  const char* cases[] = {
      "vellicore://enroll?code=C1&token=SECRET-TOK\x01",
      "vellicore://enroll?code=C1\n&token=SECRET-TOK",
      "vellicore://enroll?code=C1&token=SECRET-TOK\x7f",
      "vellicore://enroll/%zz?code=C1&token=SECRET-TOK",
      "vellicore://enroll?code=C1&token=SECRET-TOK#%g1",
      ":vellicore://enroll?code=C1&token=SECRET-TOK",
      "1x://enroll?code=C1&token=SECRET-TOK",
  };
  for (const char* link : cases) {
    auto p = ParseQR(link);
    ASSERT_FALSE(p.has_value()) << link;
    EXPECT_TRUE(p.error().text().starts_with("bad QR url: ")) << p.error().text();
    ASSERT_NE(p.error().cause(), nullptr);
    EXPECT_EQ(p.error().text().find("SECRET-TOK"), std::string::npos) << p.error().text();
  }
}

}  // namespace
}  // namespace vdpc::enroll
