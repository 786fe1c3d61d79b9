/*
 * Looks up a request path in a table of assets and builds two header values, the content type and
 * the content security policy. A lookup runs in a fixed order: the root forms become the index
 * page, the path is checked segment by segment, and a binary search then finds the exact entry.
 * The functions share no mutable state, and a returned asset points into the caller's table, so it
 * lasts as long as that storage.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hk {

namespace {

bool is_clean_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  std::string_view rest = path.substr(1);
  while (true) {
    // Without a further slash, `slash` is npos and the segment is all that remains. "/assets/"
    // passes "assets", then fails on the empty segment after its last slash.
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view request_path) {
  // Must come before the check, which rejects both "" and "/".
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  if (!is_clean_path(request_path)) return nullptr;
  // Needs the table in ascending byte order of path. The search gives the first entry not less
  // than the request, which for a missing path is a neighbour or the end, hence the test for
  // equality after it.
  auto it = std::lower_bound(table.begin(), table.end(), request_path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != request_path) return nullptr;
  return &*it;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Dots count in the last segment only: "/v.1/file" leaves "file", which has no extension.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view extension = name.substr(dot);
  for (const auto& [known, type] : kTypes) {
    // Folds ASCII capitals of the request's extension only, so entries of kTypes must be lower
    // case. Lengths must match too: ".js" does not match ".json", and the order of the table does
    // not matter.
    if (std::ranges::equal(known, extension, [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        }))
      return type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& connect_origins) {
  std::string connect = "'self'";
  for (const std::string& origin : connect_origins) {
    // An origin is one token of the policy: anything that could end it or add a source is
    // left out rather than passed on.
    bool token = origin.starts_with("https://") && std::ranges::all_of(origin, [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == ':' || c == '/' || c == '[' || c == ']';
                 });
    if (token) connect += " " + origin;
  }
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src " +
         connect + "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace hk
