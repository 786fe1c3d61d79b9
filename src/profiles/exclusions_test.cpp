#include "profiles/exclusions.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

TEST(ExclusionRules, GitignoreForms) {
  ExclusionRules rules({"node_modules/", "*.iso", "/Downloads/", "build", "docs/**/draft-?.md",
                        "!keep.iso", "# a comment", "   ", "cache[0-9]", "/top.txt"});
  struct {
    const char* path;
    bool folder;
    bool excluded;
  } cases[] = {
      {"node_modules", true, true},           // folder-only, at any depth
      {"web/node_modules", true, true},       //
      {"node_modules", false, false},         // a file of that name stays
      {"a.iso", false, true},                 // glob on the name, any depth
      {"disk/images/b.iso", false, true},     //
      {"keep.iso", false, false},             // the later "!" takes it back
      {"old/keep.iso", false, false},         //
      {"a.iso.txt", false, false},            //
      {"Downloads", true, true},              // anchored, folder-only
      {"me/Downloads", true, false},          // anchored: only at the top
      {"Downloads", false, false},            // a file is not a folder
      {"build", false, true},                 // no slash: file or folder, any depth
      {"x/build", true, true},                //
      {"docs/draft-1.md", false, true},       // "**/" matches no folder too
      {"docs/a/b/draft-2.md", false, true},   // or several
      {"docs/a/draft-10.md", false, false},   // "?" is one character
      {"other/docs/draft-1.md", false, false},  // a slash inside anchors it
      {"cache7", true, true},                 // a class
      {"cacheX", true, false},                //
      {"top.txt", false, true},               //
      {"sub/top.txt", false, false},          //
      {"# a comment", false, false},          // comments are no patterns
      {"ISO.ISO", false, false},              // case-sensitive, as the engine
  };
  for (const auto& c : cases) EXPECT_EQ(rules.excludes(c.path, c.folder), c.excluded) << c.path;
  EXPECT_TRUE(ExclusionRules({"", "#x", "!", "/"}).empty());
}

TEST(ExclusionRules, StarsStopAtSlashesButDoubleStarsDoNot) {
  struct {
    const char* glob;
    const char* text;
    bool matches;
  } cases[] = {
      {"a/*.txt", "a/b.txt", true},  {"a/*.txt", "a/b/c.txt", false},
      {"a/**", "a/b/c.txt", true},   {"a/**", "a", false},
      {"**/x", "x", true},           {"**/x", "p/q/x", true},
      {"**/x", "px", false},         {"a?c", "a/c", false},
      {"\\*", "*", true},            {"\\*", "a", false},
      {"[!a]b", "cb", true},         {"[!a]b", "ab", false},
      {"[unclosed", "[unclosed", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exclusion_glob_matches(c.glob, c.text), c.matches) << c.glob << " ~ " << c.text;
}

TEST(CleanExclusions, TrimsDropsBlanksAndRefusesWhatCouldLeaveTheSource) {
  auto cleaned = clean_exclusions({"  *.iso ", "", "\t", "node_modules/", "!keep.iso"});
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"*.iso", "node_modules/", "!keep.iso"}));
  for (const char* bad : {"../secret", "a/../../b", "!..", "a\nb", "a\x7f"})
    EXPECT_FALSE(clean_exclusions({bad})) << bad;
  EXPECT_FALSE(clean_exclusions({std::string("a\0b", 3)}));
  EXPECT_TRUE(clean_exclusions({"..foo", "foo..", "--add-ignore=x"}));
  EXPECT_FALSE(clean_exclusions(std::vector<std::string>(501, "x")));
}

}  // namespace
}  // namespace hk
