// A profile's own exclusion patterns, in .gitignore syntax: "/x" anchored at the source
// folder, "x/" folders only, "*", "?", "**" and "[...]" globs, "!x" to take back an earlier
// match (the last matching pattern decides). They are matched against paths relative to the
// source folder, so no pattern can reach outside it. The same patterns go to the engine's
// ignore list, whose matching this follows; matching is case-sensitive, as there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace hk {

// Checks and tidies the patterns a user gave: surrounding white space trimmed, blank lines
// dropped. Fails on a control character, a ".." component or an overlong list.
Result<std::vector<std::string>> clean_exclusions(const std::vector<std::string>& patterns);

// Whether `glob` matches all of `text` ("*" and "?" stop at "/"; "**" does not).
bool exclusion_glob_matches(std::string_view glob, std::string_view text);

class ExclusionRules {
 public:
  explicit ExclusionRules(const std::vector<std::string>& patterns);

  bool empty() const { return rules_.empty(); }

  // `relative_path` uses "/" and has no leading one. A folder that is excluded is not
  // entered, so a later "!" cannot bring back what lies inside it.
  bool excludes(std::string_view relative_path, bool is_directory) const;

 private:
  struct Rule {
    std::string glob;
    bool negated = false;
    bool folders_only = false;
    bool anchored = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace hk
