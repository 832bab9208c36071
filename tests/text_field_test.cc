// Texts copied into the records' fixed-width fields.
#include "text_field.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TextFieldTest, ProseIsCutAfterAWholeWordWithAnEllipsis) {
  struct Case {
    const char* text;
    size_t size;
    const char* want;
  };
  const Case kCases[] = {
      {"fits whole", 16, "fits whole"},
      {"exactly fifteen", 16, "exactly fifteen"},
      {"Secure Shell remote login protocol", 20, "Secure Shell\xe2\x80\xa6"},
      {"one, two, three four", 14, "one, two\xe2\x80\xa6"},
      // No space late enough: cut at a character, never inside one.
      {"Aaaaaaaaaaaaaaaaaaaa bbb", 12, "Aaaaaaaa\xe2\x80\xa6"},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 10, "\xc3\xa4\xc3\xa4\xc3\xa4\xe2\x80\xa6"},
      {"too small for the mark", 4, "too"},
  };
  for (const Case& c : kCases) {
    char out[64];
    memset(out, 'x', sizeof(out));
    appliance::CopyTextEllipsis(c.text, out, c.size);
    EXPECT_STREQ(out, c.want) << c.text;
    EXPECT_LT(strlen(out), c.size) << c.text;
  }
}

}  // namespace
