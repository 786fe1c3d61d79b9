/*
 * Checks the glob matcher directly and then the rules built on top of it, each through a table of
 * inputs and expected answers. The second test goes through the IgnoreRules constructor, so it
 * also covers how markers are parsed.
 */
#include "ignore.h"

#include <gtest/gtest.h>

namespace hk::standin {
namespace {

TEST(GlobMatch, ComponentsAndDoubleStars) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "dir/a.tmp", false},  // "*" stays inside one component
      {"~$*", "~$report.docx", true},
      {"NTUSER.DAT*", "NTUSER.DAT.LOG1", true},
      {"$RECYCLE.BIN", "$RECYCLE.BIN", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"**/cache", "cache", true},
      {"**/cache", "a/b/cache", true},
      {"logs/**", "logs/x/y", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/yb", false},
      {"[", "[", true},  // malformed class taken literally
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(IgnoreRules, GitignoreSemantics) {
  // Order matters here: "!keep.tmp" wins only because it follows "*.tmp".
  IgnoreRules rules(
      {"node_modules", "*.tmp", "/build", "docs/*.pdf", "cache/", "!keep.tmp", "# comment", ""});
  struct Case {
    const char* path;
    bool dir;
    bool ignored;
  } cases[] = {
      {"node_modules", true, true},
      {"web/app/node_modules", true, true},  // unanchored names match at any depth
      {"x.tmp", false, true},
      {"deep/x.tmp", false, true},
      {"keep.tmp", false, false},  // the later negation wins
      {"build", true, true},
      {"src/build", true, false},  // a leading "/" anchors to the root
      {"docs/a.pdf", false, true},
      {"other/docs/a.pdf", false, false},
      {"cache", true, true},
      {"cache", false, false},  // a trailing "/" matches folders only
      {"# comment", false, false},
      {"notes.txt", false, false},
  };
  for (const auto& c : cases) {
    // A failed expectation does not end the loop, so the remaining rows still run.
    EXPECT_EQ(rules.is_ignored(c.path, c.dir), c.ignored) << c.path;
  }
}

}  // namespace
}  // namespace hk::standin
