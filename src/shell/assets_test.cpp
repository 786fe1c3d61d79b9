/*
 * Checks lookup, content types and the policy text with small tables of cases, with no window or
 * web view. The lookup runs on a hand-written asset table that is sorted first. The policy tests
 * search the finished string, often including the closing semicolon, so that an extra source in
 * the list makes them fail.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace hk {
namespace {

constexpr unsigned char kIndex[] = {'<', 'p', '>'};
constexpr unsigned char kScript[] = {'1'};
// Out of order as written, since "app.css" sorts before "app.js". Unsorted, a halving search for
// "/assets/app.js" would meet app.css in the middle, go right and end at "/index.html", a miss.
constexpr std::array<Asset, 3> kTable = {{
    {"/assets/app.js", kScript},
    {"/assets/app.css", kScript},
    {"/index.html", kIndex},
}};

TEST(Assets, RequestPathsNameOnlyTableEntries) {
  // The table must be sorted for the lookup; keep this test's table honest.
  std::array<Asset, 3> sorted = kTable;
  // Sorts a copy by the path member, with the same string_view order that find_asset compares by.
  std::ranges::sort(sorted, {}, &Asset::path);
  static const struct {
    std::string_view request;
    const char* found;  // path of the entry, or nullptr
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/missing.js", nullptr},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"//index.html", nullptr},
      {"/assets//app.js", nullptr},
      {"/assets\\app.js", nullptr},
      {"index.html", nullptr},
      {"/assets/", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* asset = find_asset(sorted, c.request);
    if (c.found == nullptr) {
      EXPECT_EQ(asset, nullptr) << c.request;
    } else {
      // ASSERT rather than EXPECT: the next line dereferences the pointer, so a miss has to end
      // the test here.
      ASSERT_NE(asset, nullptr) << c.request;
      EXPECT_EQ(asset->path, c.found);
    }
  }
}

// "INDEX.JS" covers the folding of capitals, "/README" a name without a dot, and "/x.exe" an
// extension that is not in the table.
TEST(Assets, MimeTypesByExtension) {
  static const struct {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Bx1.js", "text/javascript; charset=utf-8"},
      {"/assets/INDEX.JS", "text/javascript; charset=utf-8"},
      {"/assets/index-Bx1.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/v.1/file", "application/octet-stream"},  // a dot in a folder is no extension
      {"/x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(Assets, PolicyAllowsOnlyOwnScripts) {
  std::string policy = content_security_policy({});
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
}

TEST(Assets, PolicyConnectsOnlyToTheConfiguredOrigins) {
  // The semicolon right after 'self' shows that the list ends there; without it the search would
  // also succeed with origins added.
  EXPECT_NE(content_security_policy({}).find("connect-src 'self';"), std::string::npos);
  std::string policy =
      content_security_policy({"https://harborkeep.example", "https://127.0.0.1:8443"});
  EXPECT_NE(policy.find("connect-src 'self' https://harborkeep.example https://127.0.0.1:8443;"),
            std::string::npos)
      << policy;
  // A bare "https:" source would allow every https host. The cases below each break one rule of
  // the token check or more: a space, semicolon, quote or asterisk, a scheme other than https, or
  // a capital letter.
  EXPECT_EQ(policy.find("https:;"), std::string::npos);
  // Nothing that is not a bare origin becomes part of the policy.
  for (const char* bad : {"https://a.example; script-src *", "http://a.example", "*",
                          "https://a.example 'unsafe-inline'", "https://A.example"})
    EXPECT_NE(content_security_policy({bad}).find("connect-src 'self';"), std::string::npos) << bad;
}

}  // namespace
}  // namespace hk
