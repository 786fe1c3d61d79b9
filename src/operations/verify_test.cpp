/*
 * Exercises verification on real files in a temporary directory. The first test saves an index of
 * two plain-copy versions, then damages the newer one; the second stores times for two profiles
 * and then corrupts their file.
 */
#include "operations/verify.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "versions/index.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A plain copy has no checksums: verification checks that every stored copy is there with
// its recorded size, and names the first that is not.
TEST(VerifyPlainCopies, EachStoredFileMustBeThereWithItsSize) {
  TempDir temp;
  // Where plain copies always live: the version's own folder below the data directory.
  fs::path data = temp / "data", files = data / "snapshots" / "P" / "snap-2" / "files";
  write_text(files / "a.txt", "alpha");
  write_text(files / "docs/b.txt", "bb");
  // The folder of snap-1 is never created, which makes it the missing-directory case further down.
  SnapshotRecord old{.id = "snap-1",
                     .profile_id = "P",
                     .created_at = "2026-01-01T00:00:00Z",
                     .engine = "local-fallback",
                     .storage_dir = (data / "snapshots" / "P" / "snap-1" / "files").string()};
  SnapshotRecord newest{.id = "snap-2",
                        .profile_id = "P",
                        .created_at = "2026-01-02T00:00:00Z",
                        .engine = "local-fallback",
                        .storage_dir = files.string()};
  // The sizes match the bytes written above: "alpha" is 5 and "bb" is 2.
  newest.files = {{"a.txt", 5, "-"}, {"docs/b.txt", 2, "-"}};
  ASSERT_TRUE(save_snapshot_index(data, "P", {old, newest}));

  auto passed = verify_snapshot({data, "P", std::nullopt});
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->snapshot_id, "snap-2");

  // One byte where the index still records 2. The file a.txt still matches, so the error counts
  // one file.
  write_text(files / "docs/b.txt", "b");
  auto short_file = verify_snapshot({data, "P", std::nullopt});
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), "驗證發現 1 個檔案遺失或大小不符（第一個：docs/b.txt）");

  // Naming the id bypasses the choice of the newest version. This record lists no files, so the
  // error can only come from the folder itself.
  auto missing = verify_snapshot({data, "P", "snap-1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "快照實體檔案目錄遺失：" + (data / "snapshots" / "P" / "snap-1" / "files").string());
  EXPECT_EQ(verify_snapshot({data, "Q", std::nullopt}).error(), "此設定檔尚無任何版本");
}

TEST(Verifications, TimesPerProfileSurviveAndABrokenFileReadsAsNever) {
  TempDir temp;
  fs::path data = temp / "data";
  fs::create_directories(data);
  // Whole seconds, so the equality checks do not depend on how much of a fraction the stored text
  // keeps.
  const Clock::time_point t1 = Clock::time_point(std::chrono::seconds(1'700'000'000));
  const Clock::time_point t2 = t1 + std::chrono::hours(5);
  EXPECT_EQ(last_verification(data, "A"), std::nullopt);
  ASSERT_TRUE(record_verification(data, "A", t1));
  ASSERT_TRUE(record_verification(data, "B", t2));
  // Read after B was recorded, which shows that rewriting the file kept A's entry.
  EXPECT_EQ(last_verification(data, "A"), t1);
  EXPECT_EQ(last_verification(data, "B"), t2);
  write_text(verifications_path(data), "{not json");
  EXPECT_EQ(last_verification(data, "A"), std::nullopt);
  // Recording starts again from an empty object, so A becomes readable while B's earlier time is
  // gone.
  ASSERT_TRUE(record_verification(data, "A", t2));
  EXPECT_EQ(last_verification(data, "A"), t2);
}

}  // namespace
}  // namespace hk
