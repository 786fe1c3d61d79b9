/*
 * Runs the lossy conversion and the validity check over the same inputs, so that the two cannot
 * disagree.
 */
#include "bytes.h"

#include <gtest/gtest.h>

namespace hk::standin {
namespace {

TEST(Utf8, LossyFormReplacesEachByteThatStartsNoSequence) {
  static const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"bad-\xff\xfe.bin", "bad-\xef\xbf\xbd\xef\xbf\xbd.bin"},
      {"cut-\xe4\xb8", "cut-\xef\xbf\xbd\xef\xbf\xbd"},  // a sequence missing its end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // an overlong "/"
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(to_lossy_utf8(c.in)));
    // Input comes back unchanged exactly when it was valid, so one table serves both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace hk::standin
