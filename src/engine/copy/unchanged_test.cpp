/*
 * Checks the list of source states by writing it, through SourcesWriter or by hand, into a
 * temporary folder and reading it back with read_sources. The tests cover escaping, the time limit
 * and is_unchanged, then lookups in scan order, then damaged lists. Where the writer is used,
 * finish must run before the read, since lines wait in its buffer until then.
 */
#include "engine/copy/unchanged.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace hk {
namespace {

using testing::TempDir;

// The modification time lies 100 s before the change time, so the change time alone decides
// whether a file is listed. facts(3, 5000) has size 30 and was modified at 4900 s.
FileFacts facts(std::uint64_t inode, std::int64_t changed_seconds) {
  return FileFacts{.device = 2049,
                   .inode = inode,
                   .size = inode * 10,
                   .modified = {changed_seconds - 100, 123456789},
                   .changed = {changed_seconds, 987654321}};
}

TEST(Sources, EveryNameComesBackExceptFilesChangedJustBeforeTheVersion) {
  TempDir dir;
  const std::int64_t started = 1'800'000'000;
  // The limit falls at 1799999998 s and 0 ns, while each change time carries 987654321 ns: two
  // seconds before the start is still 0.99 s past the limit and left out, three seconds before is
  // 0.01 s short of it and kept.
  static const struct {
    const char* path;
    std::int64_t changed;  // seconds before the start
    bool kept;
  } cases[] = {
      {"plain.txt", 3600, true},
      {"with space/and%percent", 3600, true},
      {"line\nbreak\tand\x7f", 3600, true},
      {"not utf-8 \xff\xfe/x", 3600, true},
      {"changed a moment before", 1, false},  // a write in the same tick as the read is unseen
      {"changed two seconds before", 2, false},
      {"changed three seconds before", 3, true},
  };
  {
    SourcesWriter writer(dir / "sources", {started, 0});
    std::uint64_t inode = 1;
    for (const auto& c : cases) writer.add(c.path, facts(inode++, started - c.changed));
    writer.finish();
  }
  SourceStates states = read_sources(dir / "sources");
  // Counts up just as the writing loop did, left-out files included, so each path gets the same
  // facts again.
  std::uint64_t inode = 1;
  for (const auto& c : cases) {
    FileFacts now = facts(inode++, started - c.changed);
    const SourceState* state = states.find(c.path);
    ASSERT_EQ(state != nullptr, c.kept) << c.path;
    if (!state) continue;
    EXPECT_TRUE(is_unchanged(*state, now)) << c.path;
    for (auto change : {&FileFacts::device, &FileFacts::inode, &FileFacts::size}) {
      FileFacts other = now;
      ++(other.*change);
      EXPECT_FALSE(is_unchanged(*state, other)) << c.path;
    }
    FileFacts touched = now;
    ++touched.changed.tv_nsec;
    EXPECT_FALSE(is_unchanged(*state, touched)) << c.path;
    touched = now;
    ++touched.modified.tv_nsec;
    EXPECT_FALSE(is_unchanged(*state, touched)) << c.path;
  }
}

// A new version's files come in the list's own order, with some added, some gone and some
// moved: each finds its own state, and only its own.
TEST(Sources, FilesInOrderFindTheirOwnStateWhateverCameAndWent) {
  TempDir dir;
  const std::vector<std::string> listed = {"a", "b", "c", "d", "d/x", "e"};
  {
    SourcesWriter writer(dir / "sources", {1'800'000'000, 0});
    for (size_t i = 0; i < listed.size(); ++i) writer.add(listed[i], facts(i + 1, 1'700'000'000));
    writer.finish();
  }
  SourceStates states = read_sources(dir / "sources");
  // In the second scan "0" misses and leaves the cursor at "a"; later "d/x" meets "d" there and is
  // found through the map instead.
  static const std::vector<std::vector<std::string>> scans = {
      {"a", "b", "c", "d", "d/x", "e"},        // unchanged
      {"0", "a", "b", "b2", "c", "d/x", "e"},  // added at the start and between, "d" gone
      {"c", "d", "a", "z", "b", "e"},          // out of order
      {"a", "a", "e", "e"},                    // the same name twice
  };
  for (const std::vector<std::string>& scan : scans) {
    std::vector<const SourceState*> found =
        states.find_in_order(scan.size(), [&](size_t i) -> std::string_view { return scan[i]; });
    ASSERT_EQ(found.size(), scan.size());
    for (size_t i = 0; i < scan.size(); ++i) {
      auto at = std::find(listed.begin(), listed.end(), scan[i]);
      if (at == listed.end()) {
        EXPECT_EQ(found[i], nullptr) << scan[i];
      } else {
        ASSERT_NE(found[i], nullptr) << scan[i];
        // Inodes were given as position plus one, so this shows which entry was found.
        EXPECT_EQ(found[i]->inode, static_cast<std::uint64_t>(at - listed.begin() + 1)) << scan[i];
      }
    }
  }
}

TEST(Sources, AListCutShortOrForeignGivesWhatItHolds) {
  TempDir dir;
  // The last line has all seven numbers but no newline, so its path may be incomplete and the line
  // is dropped.
  testing::write_text(dir / "cut", "harborkeep sources 1\n1 2 3 4 5 6 7 whole\n1 2 3 4 5 6 7 cu");
  SourceStates cut = read_sources(dir / "cut");
  EXPECT_NE(cut.find("whole"), nullptr);
  EXPECT_EQ(cut.find("cu"), nullptr);
  testing::write_text(dir / "foreign", "1 2 3 4 5 6 7 whole\n");
  EXPECT_TRUE(read_sources(dir / "foreign").empty());
  // The first line fails on the device "x", the second on "%zz", which is no hex byte.
  testing::write_text(dir / "bad", "harborkeep sources 1\nx 2 3 4 5 6 7 a\n1 2 3 4 5 6 7 b%zz\n");
  EXPECT_TRUE(read_sources(dir / "bad").empty());
  EXPECT_TRUE(read_sources(dir / "missing").empty());
}

}  // namespace
}  // namespace hk
