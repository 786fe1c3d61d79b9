// Ignore rules in .gitignore syntax, matched against paths relative to the snapshot root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hk::standin {

class IgnoreRules {
 public:
  // Blank patterns and "#" comments are skipped. The last matching pattern decides, so a
  // later "!pattern" re-includes what an earlier one left out.
  explicit IgnoreRules(const std::vector<std::string>& patterns);

  // `relative_path` uses "/" between components and has no leading "/".
  bool is_ignored(std::string_view relative_path, bool is_directory) const;

 private:
  struct Rule {
    std::string glob;
    bool negated = false;
    bool directory_only = false;
    bool anchored = false;  // matched against the whole path, not only the last component
  };
  std::vector<Rule> rules_;
};

// Glob match where "*" and "?" stay within one component, "**" spans components and
// "[...]" is a character class. Exposed for tests.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace hk::standin
