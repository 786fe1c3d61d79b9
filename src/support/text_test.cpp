/*
 * Tables of inputs and expected outputs pin down the text helpers: trimming, UTF-8 repair and
 * validation, path component checks, Base64 and ASCII lower-casing. The cases work on raw bytes,
 * so many inputs are deliberately not valid UTF-8.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  static const struct {
    std::string_view in, out;
  } cases[] = {
      {"  /Users/amy  ", "/Users/amy"},
      {"\t\n/x\r\n", "/x"},
      {"\u3000照片\u3000", "照片"},  // ideographic space, common in Chinese input
      {"\u00a0a b\u2003", "a b"},
      {"", ""},
      {"   ", ""},
      {"中文", "中文"},
      {"\xff ", "\xff"},  // invalid bytes are kept, only white space goes
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  static const struct {
    // E6 88 is the start of a possible three-byte sequence, so both bytes share one replacement.
    // ED may not be followed by A0, so in the surrogate case each byte fails alone and gives
    // three.
    std::string_view in, out;
  } cases[] = {
      {"abc", "abc"},
      {"相片", "相片"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe6\x88", "\uFFFD"},                  // truncated three-byte sequence: one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte replaced
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {"\xf0\x9f\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(Text, SinglePathComponent) {
  EXPECT_TRUE(is_single_path_component("prof-20261220101010123"));
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of "a\0b" at three; as a plain C string it would end at the
  // zero byte and become the acceptable name "a".
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "a\0b"sv})
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
}

TEST(Text, Base64RoundTripsAnyBytesAndRefusesOtherText) {
  using namespace std::string_view_literals;
  static const struct {
    std::string_view bytes, text;
  } cases[] = {
      {""sv, ""sv},        {"f"sv, "Zg=="sv},           {"fo"sv, "Zm8="sv},
      {"foo"sv, "Zm9v"sv}, {"a\xff/b"sv, "Yf8vYg=="sv}, {"\0\xfe\xff"sv, "AP7/"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::string(c.bytes)) << c.text;
  }
  // In order: missing padding, a letter after padding, a single digit before padding, a character
  // outside the alphabet, and padding at the front.
  for (std::string_view bad : {"Zg="sv, "Zg=a"sv, "Z==="sv, "Zm9v!A=="sv, "=Zm9"sv})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  EXPECT_TRUE(is_valid_utf8("相片 a"));
  EXPECT_FALSE(is_valid_utf8("a\xff"));
  EXPECT_FALSE(is_valid_utf8("\xe7\x9b"));  // cut short
}

TEST(Text, LowerCasesAsciiOnly) {
  EXPECT_EQ(to_lower_ascii("Cloud NAS 雲端"), "cloud nas 雲端");
}

}  // namespace
}  // namespace hk
