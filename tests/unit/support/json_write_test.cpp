#include "support/json_write.h"

#include <gtest/gtest.h>

namespace vdpc::support::json {
namespace {

TEST(JsonWrite, EscapesPerStyle) {
  struct Case {
    std::string in;
    std::string body;
    std::string log;
  };
  // The control characters need an explicit length of 4, because the leading NUL would otherwise
  // end the string at once.
  const Case cases[] = {
      {"plain é ✓ 😀", "\"plain é ✓ 😀\"", "\"plain é ✓ 😀\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("<a href='x'>&</a>")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\u0008\u000c\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"`backtick`", "\"`backtick`\"", "\"`backtick`\""},
      {"", "\"\"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in, Style::Body), c.body) << c.in;
    EXPECT_EQ(quote(c.in, Style::Log), c.log) << c.in;
  }
}

TEST(JsonWrite, CompactObjectsInCallOrder) {
  std::string out;
  ObjectWriter w(out);
  w.text("z", "a&b")
      .integer("n", -1)
      .integer("max", INT64_MAX)
      .integer("min", INT64_MIN)
      .boolean("t", true)
      .boolean("f", false)
      .null("nothing")
      .scalar("s", Scalar(std::string("x")))
      .scalar("i", Scalar(int64_t{0}))
      .rawValue("raw", "{\"k\":[1]}")
      .text("<k>", "");
  // The object is complete only after close(), so out is compared afterwards.
  w.close();
  EXPECT_EQ(
      out,
      R"({"z":"a\u0026b","n":-1,"max":9223372036854775807,"min":-9223372036854775808,)"
      R"("t":true,"f":false,"nothing":null,"s":"x","i":0,"raw":{"k":[1]},"\u003ck\u003e":""})");

  std::string empty;
  ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace vdpc::support::json
