/*
 * Spot checks of quote's escapes.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

TEST(Quote, EscapesLikePercentQ) {
  using corvane::quote;
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("tun"), "\"tun\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(quote("\xd0\xbf\xd1\x80\xd0\xb8"), "\"\xd0\xbf\xd1\x80\xd0\xb8\"");  // Cyrillic stays
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("\xc2\x85"), "\"\\u0085\"");
}
