/*
 * Checks the two parsers on hand-made engine output, without running the engine: tree listings put
 * together with `line`, and snapshot lists written as JSON text. The tree cases cover what is
 * kept, what is left out and what fails the listing; the snapshot case covers which elements are
 * passed over and which output is an error.
 */
#include "engine/kopia/repository_listing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace hk {
namespace {

// One line as the engine prints it in a long listing.
std::string line(std::string_view mode, std::uint64_t size, std::string_view object,
                 std::string_view name) {
  // The padding matters: the parser finds the name by column, so a shorter id must be filled to 34
  // characters before the one space.
  return fmt::format("{} {:12} 2026-12-20 10:06:05 CET {:<34} {}\n", mode, size, object, name);
}

constexpr std::string_view kFile = "-rw-r--r--";
constexpr std::string_view kDir = "drwxr-xr-x";
// This id has 32 characters and the next 33, both short of the column, so lines made with them
// depend on the padding.
constexpr std::string_view kOid = "3f1c0a9e2b7d4c5a8e6f1d2c3b4a5968";
constexpr std::string_view kDirOid = "k7e9d1c2b3a4f5e6d7c8b9a0f1e2d3c4b";

TEST(KopiaTreeListing, ReadsFilesOfEveryFolderAndLeavesFoldersOut) {
  // Six characters over the column, so here the name starts one space after the id.
  std::string long_oid(40, 'a');
  // The link has no object id and passes only because its mode ends the parse first. The \xe9 name
  // stands before the \xe8 one, so the expected order shows the sort by raw bytes.
  std::string out =
      line(kDir, 30, kDirOid, "a folder/") + line(kFile, 12, kOid, "a folder/my notes.txt") +
      line(kDir, 0, kDirOid, "a folder/empty/") + line(kFile, 0, kOid, "  leading spaces ") +
      line("urwxr-xr-x", 7, long_oid, "run me") + line("Lrwxrwxrwx", 4, "", "link") +
      line(kFile, 18446744073709551615ull, kOid, "big") + line(kFile, 3, kOid, "caf\xe9.txt") +
      line(kFile, 4, kOid, "caf\xe8.txt");
  auto files = parse_tree_listing(out);
  ASSERT_TRUE(files) << files.error();
  std::vector<SnapshotFileEntry> want = {
      {"  leading spaces ", 0, "2026-12-20 10:06:05"},
      {"a folder/my notes.txt", 12, "2026-12-20 10:06:05"},
      {"big", 18446744073709551615ull, "2026-12-20 10:06:05"},
      // Two names that read alike keep their own bytes, so that neither is lost.
      {"caf\xef\xbf\xbd.txt", 4, "2026-12-20 10:06:05", path_bytes_for("caf\xe8.txt")},
      {"caf\xef\xbf\xbd.txt", 3, "2026-12-20 10:06:05", path_bytes_for("caf\xe9.txt")},
      {"run me", 7, "2026-12-20 10:06:05"},
  };
  EXPECT_EQ(*files, want);
}

TEST(KopiaTreeListing, AnEmptyTreeHasNoFiles) {
  auto files = parse_tree_listing("");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  files = parse_tree_listing(line(kDir, 0, kDirOid, "empty/"));
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST(KopiaTreeListing, RefusesTheWholeListingForOneBadLine) {
  // Only the start of the message is compared, since the offending name or line follows it; that
  // is enough to tell a refused name from a malformed line.
  struct {
    std::string out;
    std::string_view error_start;
  } cases[] = {
      {line(kFile, 1, kOid, "../escape"), "備份倉庫中的路徑不安全"},
      {line(kFile, 1, kOid, "/etc/passwd"), "備份倉庫中的路徑不安全"},
      {line(kFile, 1, kOid, "a//b"), "備份倉庫中的路徑不安全"},
      {line(kFile, 1, kOid, "a/./b"), "備份倉庫中的路徑不安全"},
      {line(kFile, 1, kOid, std::string("nul\0name", 8)), "備份倉庫中的路徑不安全"},
      {line(kDir, 1, kDirOid, "../"), "備份倉庫中的路徑不安全"},
      {line(kDir, 1, kDirOid, "no slash"), "無法解讀的清單行"},
      {line(kFile, 1, kOid, ""), "無法解讀的清單行"},
      // A name holding a line feed leaves a line of another form behind.
      {line(kFile, 1, kOid, "two\nlines"), "無法解讀的清單行"},
      {"-rw-r--r-- twelve 2026-12-20 10:06:05 CET " + std::string(kOid) + " x\n",
       "無法解讀的清單行"},
      {"-rw-r--r--           12 2026-12-20 10:06 CET " + std::string(kOid) + " x\n",
       "無法解讀的清單行"},
      {"-rw-r--r--           12 2026-12-20 10:06:05 CET " + std::string(kOid) + " x\n",
       "無法解讀的清單行"},
  };
  for (const auto& c : cases) {
    auto files = parse_tree_listing(c.out);
    ASSERT_FALSE(files) << c.out;
    EXPECT_TRUE(files.error().starts_with(c.error_start)) << c.out << " → " << files.error();
  }
}

TEST(KopiaSnapshotList, ReadsIdsTimesRootsAndTotalsAndPassesOverUnusableOnes) {
  // Only a1 and b2 survive, a1 with totals from summ and b2 from stats. The root of c3 would read
  // as an option, the time of d4 does not parse, and that of d5 lies beyond what the clock can
  // hold.
  std::string out = R"([
    {"id": "a1", "startTime": "2026-12-20T09:06:05.25Z", "endTime": "2026-12-20T09:06:06Z",
     "rootEntry": {"obj": "k1", "summ": {"size": 10, "files": 2}}},
    {"id": "b2", "startTime": "2026-12-21T09:06:05Z", "stats": {"totalSize": 7, "fileCount": 1},
     "rootEntry": {"obj": "k2"}},
    {"id": "c3", "startTime": "2026-12-21T09:06:05Z", "rootEntry": {"obj": "--config-file=x"}},
    {"id": "d4", "startTime": "yesterday", "rootEntry": {"obj": "k4"}},
    {"id": "d5", "startTime": "9999-12-31T23:59:59Z", "rootEntry": {"obj": "k4"}},
    {"startTime": "2026-12-21T09:06:05Z", "rootEntry": {"obj": "k5"}},
    {"id": "f6", "startTime": "2026-12-21T09:06:05Z"},
    "not an object"
  ])";
  auto listed = parse_snapshot_list(out);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<KopiaListedSnapshot> want = {
      {"a1", "2026-12-20T09:06:05.25Z", "k1", 2, 10},
      {"b2", "2026-12-21T09:06:05Z", "k2", 1, 7},
  };
  EXPECT_EQ(*listed, want);
  // Valid JSON that is not an array is an error, just as text that is not JSON is.
  EXPECT_FALSE(parse_snapshot_list(R"({"id": "a1"})"));
  EXPECT_FALSE(parse_snapshot_list("Warning: no JSON"));
}

}  // namespace
}  // namespace hk
