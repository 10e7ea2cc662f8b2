/*
 * Checks the UTF-8 helpers: validation, lossy decoding that puts U+FFFD in place of bad bytes, and
 * a trim that strips only Unicode white space.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace mirl {
namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("h\u00e9llo \u2014 \u4e2d \U0001F600"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
  EXPECT_EQ(text::to_utf8_lossy("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(text::to_utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one replacement, then the next byte.
  EXPECT_EQ(text::to_utf8_lossy("\xe2\x82x"), "\uFFFDx");
  // This disallowed three-byte sequence gives one replacement per byte, unlike the truncated
  // sequence above.
  EXPECT_EQ(text::to_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("  \t\r\n hello world \u00a0\u3000"), "hello world");
  EXPECT_EQ(text::trim("\u2028\u205f"), "");
  EXPECT_EQ(text::trim("\u200bzero-width stays\u200b"), "\u200bzero-width stays\u200b");
  // An invalid byte is kept as is, while the space after it is still trimmed.
  EXPECT_EQ(text::trim("x\xff "), "x\xff");
}

}  // namespace
}  // namespace mirl
