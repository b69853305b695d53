// Console programs' output read in the code page it was written in.
#include <gtest/gtest.h>

#include "platform/windows/code_page.h"

namespace vdpc::platform {
namespace {

TEST(CodePage, OEMBytesReadAsUTF8AndInvalidOnesAsReplacement) {
  // "Educação": ç is 0x87 in both pages, ã is 0xC6 in 850 but a box piece in 437.
  EXPECT_EQ(win::fromCodePage("Educa\x87\xC6o", 850), "Educa\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(win::fromCodePage("Educa\x87\xC6o", 437), "Educa\xC3\xA7\xE2\x95\x9Eo");
  EXPECT_EQ(win::fromCodePage("", 850), "");
  EXPECT_EQ(win::fromCodePage("caf\xC3\xA9 \xFF", CP_UTF8), "caf\xC3\xA9 \xFF")
      << "UTF-8 passes unchanged; the JSON reader replaces what is invalid";
  // Shift-JIS: 0x82 0xA0 is あ; a lead byte at the end, or before a blank, begins nothing.
  EXPECT_EQ(win::fromCodePage("\x82\xA0x\x82", 932), "\xE3\x81\x82x\xEF\xBF\xBD");
  EXPECT_EQ(win::fromCodePage("\x82 x", 932), "\xEF\xBF\xBD x");
}

}  // namespace
}  // namespace vdpc::platform
