#include "support/text.h"

#include <gtest/gtest.h>

#include "support/error.h"

namespace vdpc::support {
namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xe2\x80\x83\xe2\x80\xa8y\xc2\x85", "y"},  // em space, line separator, NEL
      {" \v\f ", ""},
      {"", ""},
      {"\xff z \xff", "\xff z \xff"},      // invalid bytes are not space
      {" \xe2\x80\x8b ", "\xe2\x80\x8b"},  // zero-width space is not white space
      {" é ", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Text, InvalidUtf8BecomesOneReplacementPerByte) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(toValidUTF8("ok é 😀"), "ok é 😀");
  EXPECT_EQ(toValidUTF8("a\xff"
                        "b"),
            "a" + r + "b");
  EXPECT_EQ(toValidUTF8("\xe2\x82"), r + r);
  EXPECT_EQ(toValidUTF8("\xc0\x80"), r + r);
  EXPECT_EQ(toValidUTF8("\xf4\x90\x80\x80"), r + r + r + r);  // above U+10FFFF
  EXPECT_EQ(toValidUTF8("\xed\xa0\x80"), r + r + r);
}

TEST(Text, CaseHelpers) {
  EXPECT_EQ(toLowerASCII("MiXeD É"), "mixed É");
  EXPECT_EQ(toLowerForCompare("ÀB\xc4\xb0"), "àbi");
  EXPECT_TRUE(equalFold("Device_ID", "device_id"));
  EXPECT_TRUE(equalFold("\xe2\x84\xaa", "k"));
  EXPECT_FALSE(equalFold("device_id", "device_i"));
  EXPECT_FALSE(equalFold("é", "É"));  // only the folds JSON keys need
}

TEST(Error, WrapKeepsTheCause) {
  Error root("connection refused");
  Error mid = Error::wrap("redeem POST", root);
  Error top = Error::wrap("enroll", mid);
  EXPECT_EQ(top.text(), "enroll: redeem POST: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "redeem POST: connection refused");
  EXPECT_TRUE(top.is("connection refused"));
  EXPECT_FALSE(top.is("refused"));
  Status st = wrapped("save device.json", Error(errnoText("open", "/x", 2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "save device.json: open /x: No such file or directory");
}

}  // namespace
}  // namespace vdpc::support
