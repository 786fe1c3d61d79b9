/*
 * Decides which paths a profile's exclusion patterns leave out. clean_exclusions vets the raw list
 * and gives back trimmed texts or an error, while the ExclusionRules constructor parses patterns
 * into a glob plus flags. excludes then runs the glob matcher over those rules in list order, and
 * the last hit decides. Both entry points trim and skip blank patterns themselves, so neither
 * needs the other to have run first. The matcher keeps no state between calls.
 */
#include "profiles/exclusions.h"

#include <fmt/format.h>

#include "support/text.h"

namespace hk {
namespace {

constexpr size_t kMaxPatterns = 500;
constexpr size_t kMaxPatternLength = 1024;

bool has_parent_component(std::string_view pattern) {
  size_t start = 0;
  // "<=" lets the last component be looked at even when it is empty: for "a/" the second round
  // starts at 2, the size, and sees "". Whole components are compared, so "..foo" passes.
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (pattern.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// One "[...]" class at glob[g]; false when it is not closed (then "[" is an ordinary
// character). On success `g` moves past the class and `matched` tells the outcome for `c`.
bool match_class(std::string_view glob, size_t& g, char c, bool& matched) {
  size_t i = g + 1;
  bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negate) ++i;
  bool found = false;
  // A "]" in first place is an ordinary member, so "[]a]" accepts "]" or "a".
  for (bool first = true; i < glob.size() && (first || glob[i] != ']'); first = false, ++i) {
    char low = glob[i];
    if (low == '\\' && i + 1 < glob.size()) low = glob[++i];
    char high = low;
    // A "-" right before the closing "]" is literal: "[a-]" accepts "a" or "-", while "[0-9]"
    // becomes one range.
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      high = glob[i + 2];
      i += 2;
    }
    if (c >= low && c <= high) found = true;
  }
  if (i >= glob.size()) return false;
  g = i + 1;
  matched = found != negate;
  return true;
}

// Plain characters advance both indexes in the loop; a star recurses once for each place where the
// rest of the glob might start.
bool matches_from(std::string_view glob, size_t g, std::string_view text, size_t t) {
  while (g < glob.size()) {
    char c = glob[g];
    if (c == '*') {
      bool double_star = g + 1 < glob.size() && glob[g + 1] == '*';
      if (double_star && g + 2 < glob.size() && glob[g + 2] == '/') {
        // "**/": no leading folder, or any number of whole ones.
        for (size_t s = t; s <= text.size(); ++s)
          if ((s == t || text[s - 1] == '/') && matches_from(glob, g + 3, text, s)) return true;
        return false;
      }
      size_t rest = double_star ? g + 2 : g + 1;
      for (size_t s = t; s <= text.size(); ++s) {
        if (matches_from(glob, rest, text, s)) return true;
        if (!double_star && s < text.size() && text[s] == '/') break;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == '?') {
      if (text[t] == '/') return false;
      ++g, ++t;
      continue;
    }
    // A class is not tried on "/", so even "[!a]" cannot cross a folder boundary.
    if (c == '[' && text[t] != '/') {
      bool matched = false;
      size_t after = g;
      if (match_class(glob, after, text[t], matched)) {
        if (!matched) return false;
        g = after, ++t;
        continue;
      }
    }
    if (c == '\\' && g + 1 < glob.size()) c = glob[++g];
    if (c != text[t]) return false;
    ++g, ++t;
  }
  return t == text.size();
}

}  // namespace

Result<std::vector<std::string>> clean_exclusions(const std::vector<std::string>& patterns) {
  std::vector<std::string> cleaned;
  for (const std::string& given : patterns) {
    std::string_view pattern = trim(given);
    if (pattern.empty()) continue;
    // The unsigned type matters: as signed values, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : pattern)
      if (c < 0x20 || c == 0x7f) return fail("排除規則不可包含控制字元");
    if (pattern.size() > kMaxPatternLength)
      return fail(fmt::format("排除規則過長（上限 {} 個字元）", kMaxPatternLength));
    // Without dropping the "!", the component in "!.." would read as "!.." and slip past the
    // check.
    std::string_view body = pattern.starts_with('!') ? pattern.substr(1) : pattern;
    if (has_parent_component(body))
      return fail(fmt::format("排除規則不可包含 ..：{}", pattern));
    cleaned.emplace_back(pattern);
  }
  if (cleaned.size() > kMaxPatterns)
    return fail(fmt::format("排除規則過多（上限 {} 條）", kMaxPatterns));
  return cleaned;
}

bool exclusion_glob_matches(std::string_view glob, std::string_view text) {
  return matches_from(glob, 0, text, 0);
}

ExclusionRules::ExclusionRules(const std::vector<std::string>& patterns) {
  for (const std::string& given : patterns) {
    std::string_view pattern = trim(given);
    if (pattern.empty() || pattern.front() == '#') continue;
    Rule rule;
    if (pattern.front() == '!') {
      rule.negated = true;
      pattern.remove_prefix(1);
    }
    // The trailing "/" must go before the search for an inner one, or "node_modules/" would become
    // anchored and miss "web/node_modules".
    if (pattern.ends_with('/')) {
      rule.folders_only = true;
      pattern.remove_suffix(1);
    }
    if (pattern.starts_with('/')) {
      rule.anchored = true;
      pattern.remove_prefix(1);
    }
    // As in .gitignore: a "/" inside ties the pattern to the source folder too.
    if (pattern.find('/') != std::string_view::npos) rule.anchored = true;
    if (pattern.empty()) continue;
    rule.glob = std::string(pattern);
    rules_.push_back(std::move(rule));
  }
}

// Judges this path alone: with the pattern "build/", "build/x" is not excluded here, because only
// the name "x" is compared. The caller has to stop at the excluded folder.
bool ExclusionRules::excludes(std::string_view relative_path, bool is_directory) const {
  std::string_view name = relative_path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  bool excluded = false;
  for (const Rule& rule : rules_) {
    if (rule.folders_only && !is_directory) continue;
    if (exclusion_glob_matches(rule.glob, rule.anchored ? relative_path : name))
      excluded = !rule.negated;
  }
  return excluded;
}

}  // namespace hk
