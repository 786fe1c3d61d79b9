/*
 * Checks the small rules a backup rests on: the progress percentages, the note and log texts, the
 * choice of a free version id, and the life of a partial version folder from creation to commit or
 * removal. The first groups are plain input and output tables. The folder tests work on real files
 * in a temporary directory and probe the lock with flock, as another backup would meet it. No test
 * depends on another, since each one builds its own values and folders.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/copy/copy_engine.h"
#include "engine/kopia/kopia_engine.h"
#include "engine/progress.h"
#include "operations/backup_internal.h"
#include "testing/temp_dir.h"
#include "versions/partial_version.h"

namespace hk::snapshot_internal {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(EnginePercent, ClimbsThreeAPollToEightyNineThenHoldsAtNinetyTwo) {
  std::vector<int> shown;
  std::uint8_t p = kEngineStartPercent;
  // 23 to 89 in steps of 3 makes 23 values, and the remaining three of the 26 polls must all stay
  // at 92.
  for (int i = 0; i < 26; ++i) shown.push_back(p = next_engine_percent(p));
  std::vector<int> expected;
  for (int v = 23; v <= 89; v += 3) expected.push_back(v);
  expected.insert(expected.end(), {92, 92, 92});
  EXPECT_EQ(shown, expected);
}

// Truncation shows in the small totals: 3 at 92 percent is 2.76 and must give 2, 7 at 50 percent
// is 3.5 and must give 3. The largest total guards against multiplying by the percentage in 64
// bits, which would wrap around.
TEST(EnginePercent, DoneCountsAreTheTruncatedShareOfTheTotals) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  static const struct {
    std::uint64_t total;
    std::uint8_t percent;
    std::uint64_t share;
  } cases[] = {
      {3, 23, 0}, {300, 23, 69}, {3, 92, 2},        {7, 50, 3},
      {0, 92, 0}, {3, 100, 3},   {kMax, 100, kMax}, {kMax, 50, kMax / 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_of(c.total, c.percent), c.share) << c.total << " at " << int(c.percent);
}

// Bytes decide while there are any: 100 of 300 gives 33 although the file counts are also at hand.
// With zero total bytes the file counts take over, and with zero files as well the answer is 100,
// so neither division meets a zero total.
TEST(CopyPercent, ByBytesThenByCountThenFull) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  static const struct {
    std::uint64_t copied, total_bytes, handled, total_files;
    int percent;
  } cases[] = {
      {100, 300, 1, 3, 33},        // by bytes, truncated
      {299, 300, 3, 3, 99},        // never rounded up to 100 before the end
      {300, 300, 3, 3, 100},       //
      {400, 300, 3, 3, 100},       // a file that grew since the scan: capped
      {0, 0, 1, 3, 33},            // only empty files: by count
      {0, 0, 0, 0, 100},           // nothing at all
      {kMax - 1, kMax, 1, 2, 99},  // no overflow near the top
  };
  for (const auto& c : cases)
    EXPECT_EQ(copy_percent(c.copied, c.total_bytes, c.handled, c.total_files), c.percent)
        << c.copied << "/" << c.total_bytes << " " << c.handled << "/" << c.total_files;
}

TEST(SnapshotNote, SuffixesInOrderOnlyWhenNotZero) {
  EXPECT_EQ(snapshot_note("base", 0, 0), "base");
  EXPECT_EQ(snapshot_note("base", 2, 0), "base｜空間自動管理：已淘汰 2 個最舊版本");
  EXPECT_EQ(snapshot_note("base", 0, 1), "base｜已略過 1 個無法讀取的項目");
  // Both suffixes together fix their order: the pruned count comes before the skipped one, and
  // both follow the engine's sentence with its path.
  EXPECT_EQ(snapshot_note(engine_note_base("/d/TidewatchRepo/p"), 3, 4),
            "AES-256 區塊去重與 zstd 壓縮｜存放於：/d/TidewatchRepo/p"
            "｜空間自動管理：已淘汰 3 個最舊版本｜已略過 4 個無法讀取的項目");
}

TEST(SkippedLine, NamesTheFirstFiveThenCountsTheRest) {
  EXPECT_EQ(skipped_line({"a.txt"}), "已略過 1 個無法讀取的項目：a.txt");
  // Five is the boundary: all are named and no remainder clause may follow.
  EXPECT_EQ(skipped_line({"1", "2", "3", "4", "5"}), "已略過 5 個無法讀取的項目：1、2、3、4、5");
  EXPECT_EQ(skipped_line({"1", "2", "3", "4", "5", "6", "7"}),
            "已略過 7 個無法讀取的項目：1、2、3、4、5，以及其他 2 個");
}

TEST(VersionName, IdAndCreatedAtNameTheSameInstant) {
  Clock::time_point instant = Clock::now();
  // Cutting the instant down to a whole second and adding 7 ms makes the millisecond part known,
  // so the test can demand "-007" and ".007" whatever the clock says.
  instant -= instant.time_since_epoch() % std::chrono::seconds(1);
  instant += std::chrono::milliseconds(7);
  VersionName name = version_name(instant);
  EXPECT_EQ(name.id, "snap-" + format_local(instant, "%Y%m%d-%H%M%S") + "-007");
  EXPECT_EQ(name.created_at, rfc3339_local(instant));
  EXPECT_NE(name.created_at.find(".007"), std::string::npos);
}

TEST(VersionName, ATakenIdMovesToTheNextFreeMillisecond) {
  TempDir dir;
  Clock::time_point instant = Clock::now();
  instant -= instant.time_since_epoch() % std::chrono::seconds(1);
  VersionName first = version_name(instant);
  VersionName second = version_name(instant + std::chrono::milliseconds(1));
  // With no records and an empty folder the name must come back unchanged.
  EXPECT_EQ(unique_version_name(first, {}, dir.path()).id, first.id);
  // Taken once in the index and once as a folder left on disk.
  std::vector<SnapshotRecord> versions{SnapshotRecord{.id = first.id}};
  fs::create_directory(dir / second.id);
  // The first id is refused because of the record and the second because of the folder, so the
  // search has to end two milliseconds after the start.
  VersionName free = unique_version_name(first, versions, dir.path());
  EXPECT_EQ(free.id, version_name(instant + std::chrono::milliseconds(2)).id);
  EXPECT_EQ(free.created_at, version_name(instant + std::chrono::milliseconds(2)).created_at);
}

// A flock lock belongs to the open file description, so opening the file again conflicts with a
// holder even inside this same process. A lock won here is released by the close, which leaves the
// file as free as it was. A file that cannot be opened counts as not held.
bool locked_by_someone(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(PartialVersion, HeldWhileWrittenRemovedUnlessCommitted) {
  TempDir dir;
  // Declared outside the block because the path is still needed after the partial version has been
  // destroyed.
  fs::path abandoned_folder;
  {
    auto partial = PartialVersion::create(dir.path(), "snap-1");
    ASSERT_TRUE(partial) << partial.error();
    abandoned_folder = partial->folder();
    EXPECT_TRUE(abandoned_folder.filename().string().starts_with(".partial-snap-1-"));
    EXPECT_TRUE(locked_by_someone(abandoned_folder / kPartialLockName));
    write_text(partial->files_folder() / "a.txt", "x");
  }
  // Leaving the block without a commit must take the folder away, together with the file already
  // written into it.
  EXPECT_FALSE(fs::exists(abandoned_folder));

  auto partial = PartialVersion::create(dir.path(), "snap-2");
  ASSERT_TRUE(partial);
  write_text(partial->files_folder() / "a.txt", "kept");
  ASSERT_TRUE(partial->commit(dir / "snap-2"));
  // Assigning an error ends the object's life while the test goes on, so the next checks show that
  // its destructor leaves a committed folder alone.
  partial = fail("gone");  // destroys the committed one
  EXPECT_EQ(read_text(dir / "snap-2" / "files" / "a.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir / "snap-2" / kPartialLockName));
  // One entry in total means that neither partial folder is left beside the finished version.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PartialVersion, CleanUpRemovesOnlyWhatNoBackupHolds) {
  TempDir dir;
  // This object stays alive to the end of the test, so its lock is held while the clean-up runs.
  auto running = PartialVersion::create(dir.path(), "snap-running");
  ASSERT_TRUE(running);
  write_text(running->files_folder() / "a.txt", "x");
  // A backup killed after it took its lock (the lock file is there, nobody holds it) and
  // one killed right after making its folder; a finished version and a stranger's folder.
  write_text(dir / ".partial-snap-killed-1" / kPartialLockName, "");
  write_text(dir / ".partial-snap-killed-1" / "files" / "half.txt", "ha");
  // This folder has no lock file at all, so a missing lock must count as abandoned too.
  fs::create_directories(dir / ".partial-snap-killed-2");
  write_text(dir / "snap-done" / "files" / "a.txt", "x");
  write_text(dir / "index.json", "[]");

  // Only the two killed folders may go. The running one shares their name prefix and differs by
  // its held lock, while the finished version and the index file lack the prefix.
  remove_abandoned_versions(dir.path());
  EXPECT_TRUE(fs::exists(running->files_folder() / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / ".partial-snap-killed-1"));
  EXPECT_FALSE(fs::exists(dir / ".partial-snap-killed-2"));
  EXPECT_TRUE(fs::exists(dir / "snap-done" / "files" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir / "index.json"));
}

}  // namespace
}  // namespace hk::snapshot_internal
