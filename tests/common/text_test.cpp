#include "common/text.h"

#include <gtest/gtest.h>

TEST(Utf8Cut, KeepsWholeCharacters) {
  EXPECT_EQ(gm_utf8_cut_len("abc", 3, 3), 3u);
  EXPECT_EQ(gm_utf8_cut_len("abcd", 4, 3), 3u);
  // Three-byte character at 1..3; byte 3 is a continuation, so cut before it.
  EXPECT_EQ(gm_utf8_cut_len("a\xe2\x82\xac" "b", 5, 3), 1u);
  // Nothing but continuation bytes after the first: empty.
  EXPECT_EQ(gm_utf8_cut_len("\xe2\x82\x82\x82\x82", 5, 3), 0u);
}
