// The code page 437 and UTF-8 codec: what is UTF-8, and the two directions between the
// charsets.
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, WhatIsUtf8) {
  struct Case {
    const char* what;
    std::string text;
    bool utf8;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with controls", "a\tb\x7f", true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x94\x80", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"the last character", "\xf4\x8f\xbf\xbf", true},
      {"cut short", "caf\xc3", false},
      {"cut short inside", "\xe2\x94!", false},
      {"a lone continuation byte", "\x80", false},
      {"overlong in two bytes", "\xc0\xaf", false},
      {"overlong in three bytes", "\xe0\x80\xaf", false},
      {"overlong in four bytes", "\xf0\x80\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a lead past F4", "\xf5\x80\x80\x80", false},
      {"the byte 255", "\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::IsUtf8(c.text), c.utf8) << c.what;
  EXPECT_EQ(dos::DecodeUtf8("\xc3\xa9"), U'\u00e9');
  EXPECT_EQ(dos::DecodeUtf8("\xed\xa0\x80"), dos::kNotUtf8);
  EXPECT_EQ(dos::DecodeUtf8("\xc3\xa9!"), dos::kNotUtf8);  // one whole sequence only
}

TEST(Cp437, UpperHalfRoundTripsThroughUnicode) {
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    const std::string utf8 = dos::Cp437ToUtf8(static_cast<unsigned char>(byte));
    ASSERT_TRUE(dos::IsUtf8(utf8)) << byte;
    EXPECT_EQ(dos::Cp437FromUnicode(dos::DecodeUtf8(utf8)), byte) << byte;
  }
  EXPECT_EQ(dos::Cp437FromUnicode(U'A'), 0);       // ASCII is typed as itself
  EXPECT_EQ(dos::Cp437FromUnicode(U'\u263a'), 0);  // the glyph of 1 is no code of the upper half
  EXPECT_EQ(dos::Cp437FromUnicode(U'\u20ac'), 0);  // the euro sign is not in code page 437
}

TEST(Cp437, TextKeepsTheLowerHalfAsItIs) {
  EXPECT_EQ(dos::Cp437ToUtf8(4), "\xe2\x99\xa6");  // a control code drawn as its glyph, ♦
  EXPECT_EQ(dos::Cp437TextToUtf8("\x04\x82t\x82.txt"), "\x04\xc3\xa9t\xc3\xa9.txt");
}

}  // namespace
