/*
 * Decides whether a path is left out by .gitignore-style patterns. The constructor turns pattern
 * lines into rules once, moving their markers into flags; is_ignored then runs the rules' globs
 * against the path or its last component. Globs match by recursion: a star tries its possible
 * lengths and hands the rest of the pattern back to match_from.
 */
#include "ignore.h"

namespace hk::standin {

namespace {

// Matches one "[...]" class at pattern[p] against c; advances p past the class.
// Returns false when the class is malformed, in which case "[" is taken literally.
bool match_class(std::string_view pattern, std::size_t& p, char c, bool& matched) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // A "]" in first place is a member, not the end, so "[]a]" matches "]" or "a".
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // A "-" just before the closing "]" is an ordinary member: "[a-]" matches "a" or "-".
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) found = true;
    ++i;
  }
  // Unclosed class: p and matched are still untouched, so the caller can go on from the "[".
  if (i >= pattern.size()) return false;
  p = i + 1;
  matched = found != negate;
  return true;
}

bool match_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pattern.size()) {
    char pc = pattern[p];
    if (pc == '*') {
      if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
        std::size_t rest = p + 2;
        if (rest < pattern.size() && pattern[rest] == '/') {
          // "**/" matches zero or more whole leading components.
          for (std::size_t s = t; s <= text.size(); ++s) {
            if ((s == t || text[s - 1] == '/') && match_from(pattern, rest + 1, text, s)) {
              return true;
            }
          }
          return false;
        }
        for (std::size_t s = t; s <= text.size(); ++s) {
          if (match_from(pattern, rest, text, s)) return true;
        }
        return false;
      }
      for (std::size_t s = t; s <= text.size(); ++s) {
        if (match_from(pattern, p + 1, text, s)) return true;
        if (s < text.size() && text[s] == '/') break;
      }
      return false;
    }
    // Tested only after the stars, because a trailing star may still match empty text.
    if (t >= text.size()) return false;
    if (pc == '?') {
      if (text[t] == '/') return false;
      ++p;
      ++t;
      continue;
    }
    if (pc == '[') {
      bool matched = false;
      std::size_t after = p;
      if (text[t] != '/' && match_class(pattern, after, text[t], matched)) {
        if (!matched) return false;
        p = after;
        ++t;
        continue;
      }
    }
    if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[++p];
    if (pc != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return match_from(pattern, 0, text, 0);
}

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns) {
  for (std::string pattern : patterns) {
    // An escaped trailing space stays, and match_from later reads the backslash and space as a
    // literal space.
    while (!pattern.empty() && pattern.back() == ' ' &&
           !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\')) {
      pattern.pop_back();
    }
    if (pattern.empty() || pattern.front() == '#') continue;
    Rule rule;
    if (pattern.front() == '!') {
      rule.negated = true;
      pattern.erase(0, 1);
    }
    // Must come off before the search for an inner "/", or "cache/" would become anchored and stop
    // matching at depth.
    if (!pattern.empty() && pattern.back() == '/') {
      rule.directory_only = true;
      pattern.pop_back();
    }
    if (!pattern.empty() && pattern.front() == '/') {
      rule.anchored = true;
      pattern.erase(0, 1);
    }
    if (pattern.find('/') != std::string::npos) rule.anchored = true;
    // Patterns such as "/" or "!" have nothing left to match and make no rule.
    if (pattern.empty()) continue;
    rule.glob = std::move(pattern);
    rules_.push_back(std::move(rule));
  }
}

// Judges this path alone: with "cache/", the file "cache/x" is not reported, so a caller has to
// skip an ignored folder's contents itself.
bool IgnoreRules::is_ignored(std::string_view relative_path, bool is_directory) const {
  std::string_view base = relative_path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  bool ignored = false;
  for (const Rule& rule : rules_) {
    if (rule.directory_only && !is_directory) continue;
    if (glob_match(rule.glob, rule.anchored ? relative_path : base)) ignored = !rule.negated;
  }
  return ignored;
}

}  // namespace hk::standin
