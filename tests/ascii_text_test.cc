// The text rules on the wire (base/ascii_text.h): every byte read is one
// character, and every character written is ASCII or one '?' per UTF-16
// unit.
#include "base/ascii_text.h"

#include <gtest/gtest.h>

#include <string>

namespace paddleball {
namespace {

TEST(AsciiTextTest, DecodesEveryByteToOneCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = DecodeAscii(all);
  EXPECT_EQ(text.substr(0, 128), all.substr(0, 128));
  std::string replacements;
  for (int b = 128; b < 256; ++b) replacements += "\xEF\xBF\xBD";
  EXPECT_EQ(text.substr(128), replacements);
}

TEST(AsciiTextTest, EncodesOneQuestionMarkPerUtf16Unit) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"plain;text 09", "plain;text 09"},
      {"\xC2\xA0", "?"},           // U+00A0, two bytes
      {"\xE2\x82\xAC", "?"},       // U+20AC, three bytes
      {"\xEF\xBF\xBD", "?"},       // U+FFFD
      {"\xF4\x8F\xBF\xBF", "??"},  // U+10FFFF
      {"\xC0\xAF", "??"},          // overlong: two stray bytes
      {"\xED\xA0\x80", "???"},     // an encoded surrogate is not UTF-8
      {"\xE2\x82"
       "a",
       "??a"},  // cut short
      {"\x80"
       "b",
       "?b"},  // a lone continuation byte
      {"\xF8\x88\x80\x80\x80", "?????"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeAscii(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace paddleball
