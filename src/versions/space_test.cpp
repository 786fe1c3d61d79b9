/*
 * Exercises the check that runs before a backup: how much free space it demands, where it
 * measures, and how it deletes the oldest versions until the demand is met or gives up. The
 * fixture replaces the free-space service with a queue, so a test writes down what successive
 * measurements say: one before any deletion, then one after each. Index and version files are real
 * ones in a temporary folder, which lets the tests compare the returned count with what is left on
 * disk. The last test drops the queue and measures a small tmpfs instead.
 */
#include "versions/space.h"

#include <sys/mount.h>

#include <deque>
#include <limits>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/kopia/commands.h"
#include "testing/recording_program.h"
#include "testing/temp_dir.h"
#include "testing/versions.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::listed_ids;
using testing::make_versions;
using testing::TempDir;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ull * 1024;

// The demand is what the backup may write plus a reserve of 2 GiB, or 15 GiB on the system disk. A
// full backup counts the whole source, an incremental one a sixth of it but at least 64 MiB:
// 60'000'000 / 6 is 10'000'000, so the floor counts.
TEST(SpaceArithmetic, RequiredFreeSpace) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct {
    std::uint64_t source;
    bool incremental, system_disk;
    // kMax - 1 GiB plus the 2 GiB reserve would wrap to just under 1 GiB, and a nearly full disk
    // would then pass. The last row stays in range because its source is divided by six first.
    std::uint64_t required;
  } cases[] = {
      {0, false, false, 2 * kGiB},
      {0, true, false, 64 * kMiB + 2 * kGiB},
      {60'000'000, true, false, 64 * kMiB + 2 * kGiB},  // a sixth is below the floor
      {6 * kGiB, true, true, 1 * kGiB + 15 * kGiB},
      {6 * kGiB + 5, true, false, 1 * kGiB + 2 * kGiB},  // integer division
      {6 * kGiB, false, true, 6 * kGiB + 15 * kGiB},
      {kMax - kGiB, false, false, kMax},  // saturates instead of wrapping
      {kMax, true, true, kMax / 6 + 15 * kGiB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(required_free_space(c.source, c.incremental, c.system_disk), c.required)
        << c.source << " " << c.incremental << " " << c.system_disk;
}

TEST(SpaceArithmetic, ByteText) {
  struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1'288'490'189, "1.2 GB"},
      {1024 * kGiB, "1.0 TB"},
      {1024 * 1024 * kGiB, "1024.0 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_text(c.bytes), c.text) << c.bytes;
}

TEST(QueryAvailableSpace, MeasuresAtTheNearestExistingAncestor) {
  TempDir dir;
  auto here = query_available_space(dir.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  EXPECT_TRUE(query_available_space(dir / "not/yet/made"));
  // No reading is possible without an existing ancestor: an empty path has none, nor has a
  // relative one whose first component is missing.
  EXPECT_FALSE(query_available_space(""));
  EXPECT_FALSE(query_available_space("relative-that-does-not-exist/x"));
}

// The guard's view of the world: free space readings in order, and no engine unless given.
class SpaceGuardTest : public ::testing::Test {
 protected:
  // dir_ must stay declared before host_: members are built in declaration order and host_ takes
  // its path from dir_. What lies under "system", data_ included, counts as the system disk.
  SpaceGuardTest() : host_(dir_ / "system") {
    data_ = dir_ / "system" / "data";
    kopia_ = "/opt/kopia";  // installed but without a configuration: deletions are plain
    tools_.host = &host_;
    // The lambdas read kopia_ and readings_ through `this` when called, so a test may change
    // either after setup and the next guard() sees it.
    tools_.find_kopia = [this] { return kopia_; };
    tools_.delete_version = delete_version_storage;
    tools_.compact = compact_repository;
    tools_.available_space = [this](const fs::path& place) -> std::optional<std::uint64_t> {
      measured_at_.push_back(place);
      // An exhausted queue reads as a failed measurement, so a test with too few readings takes
      // the unmeasurable path instead of crashing.
      if (readings_.empty()) return std::nullopt;
      auto reading = readings_.front();
      readings_.pop_front();
      return reading;
    };
  }
  // Versions recorded with `bytes` each, so that deleting the older ones could make room.
  std::vector<SnapshotRecord> recorded_versions(int count, std::uint64_t bytes,
                                                bool engine = false) {
    auto versions = make_versions(data_, "prof-1", count, engine);
    // tools_.freed_bytes is unset, so the guard estimates from total_bytes what deletions could
    // give back. Sizes that are too small make it refuse before it deletes anything.
    for (SnapshotRecord& version : versions) version.total_bytes = bytes;
    (void)save_snapshot_index(data_, "prof-1", versions);
    return versions;
  }
  Result<std::uint64_t> guard(std::string type, std::string path, std::uint64_t source = 0,
                              bool incremental = false) {
    return ensure_space_and_auto_prune(data_, "prof-1", type, path, source, incremental, tools_);
  }

  TempDir dir_;
  testing::FolderSystemDisk host_;
  fs::path data_;
  StorageTools tools_;
  std::optional<fs::path> kopia_;
  std::deque<std::optional<std::uint64_t>> readings_;
  std::vector<fs::path> measured_at_;
};

TEST_F(SpaceGuardTest, EnoughOrUnmeasurableSpacePasses) {
  make_versions(data_, "prof-1", 3);
  // Exactly the demand, 100 bytes plus the 2 GiB reserve, is enough.
  readings_ = {2 * kGiB + 100};
  EXPECT_EQ(guard("nas", "/mnt/nas", 100).value(), 0u);
  // A first measurement that fails neither blocks the backup nor costs a version.
  readings_ = {std::nullopt};
  EXPECT_EQ(guard("nas", "/mnt/nas", 100).value(), 0u);
  EXPECT_EQ(listed_ids(data_, "prof-1"), (std::vector<std::string>{"v01", "v02", "v03"}));
}

TEST_F(SpaceGuardTest, PrunesOldestFirstUntilThereIsRoom) {
  recorded_versions(4, kGiB);
  // 1 GiB is short of the 2 GiB demand, so v01 goes; the second reading is no better, so v02 goes;
  // the third equals the demand and ends the pruning.
  readings_ = {1 * kGiB, 1 * kGiB, 2 * kGiB};
  auto deleted = guard("nas", "/mnt/nas");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(listed_ids(data_, "prof-1"), (std::vector<std::string>{"v03", "v04"}));
  EXPECT_FALSE(fs::exists(snapshots_dir(data_, "prof-1") / "v01"));
  EXPECT_FALSE(fs::exists(snapshots_dir(data_, "prof-1") / "v02"));
  EXPECT_TRUE(fs::exists(snapshots_dir(data_, "prof-1") / "v03" / "files" / "f.txt"));
}

TEST_F(SpaceGuardTest, KeepsTheNewestAndSaysWhy) {
  struct {
    const char* name;
    int versions;
    std::string type, path;
    // In the first row 100 is read at the start, 200 after v01, nothing after v02 and
    // 1'288'490'189 after v03. Only the newest is left by then, and the message quotes that last
    // reading as 1.2 GB.
    std::deque<std::optional<std::uint64_t>> readings;
    std::string message;
  } cases[] = {
      {"external, three pruned",
       4,
       "nas",
       "/mnt/nas",
       {100, 200, std::nullopt, 1'288'490'189},
       "目標磁碟可用空間不足（外接磁碟／NAS 需預留至少 2 GB 緩衝空間以確保寫入安全；目前剩餘 1.2 "
       "GB，已自動清除 3 個最早版本仍不足），已安全暫停本次備份。"},
      {"a failed measurement keeps the last known value",
       2,
       "nas",
       "/mnt/nas",
       {1536, std::nullopt},
       "目標磁碟可用空間不足（外接磁碟／NAS 需預留至少 2 GB 緩衝空間以確保寫入安全；目前剩餘 1.5 "
       "KB，已自動清除 1 個最早版本仍不足），已安全暫停本次備份。"},
      {"system disk, a single version",
       1,
       "local",
       "",
       {0},
       "目標磁碟可用空間不足（系統磁碟需預留至少 15 GB 可用空間以維持系統順暢；目前剩餘 0 "
       "B，無更早版本可自動清除），已安全暫停本次備份。"},
      {"no versions at all", 0, "cloud", "gdrive:x", {5}, ""},
  };
  for (auto& c : cases) {
    // Versions left over from the previous row would change how many can be pruned.
    fs::remove_all(data_);
    recorded_versions(c.versions, 3 * kGiB);
    readings_ = c.readings;
    auto deleted = guard(c.type, c.path, 10);
    ASSERT_FALSE(deleted) << c.name;
    // The row without a message only checks the refusal here; its wording is checked by a fragment
    // after the loop.
    if (!c.message.empty()) {
      EXPECT_EQ(deleted.error(), c.message) << c.name;
    }
    std::vector<std::string> left;
    if (c.versions > 0) left.push_back(fmt::format("v{:02}", c.versions));
    EXPECT_EQ(listed_ids(data_, "prof-1"), left) << c.name;
  }
  // The last row left data_ without versions, so this call meets the same empty profile.
  readings_ = {5};
  auto none = guard("cloud", "gdrive:x");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("目前剩餘 5 B，無更早版本可自動清除"), std::string::npos);
}

// A version leaves the index only when its storage is really gone, and none is given up for a
// backup that is refused anyway.
TEST_F(SpaceGuardTest, KeepsTheVersionsItCannotOrNeedNotDelete) {
  testing::RecordingProgram kopia(dir_ / "kopia");
  kopia.answer("snapshot-delete", 1, "", "ERROR cannot delete: read-only file system\n");
  kopia_ = kopia.path();
  struct {
    const char* name;
    // The size decides which refusal is reached. Two of the three versions may go: 1 GiB free plus
    // 2 x 1 GiB covers the 2 GiB demand, so a deletion is tried and fails; 1 GiB plus 2 x 100 MiB
    // does not, so none is tried.
    std::uint64_t recorded;  // bytes of each version
    std::string error;
  } cases[] = {
      {"the engine cannot delete", kGiB,
       "刪除版本 v01 失敗：ERROR cannot delete: read-only file system"},
      {"all older versions together are too small", 100 * kMiB,
       "目標磁碟可用空間不足（外接磁碟／NAS 需預留至少 2 GB 緩衝空間以確保寫入安全；目前剩餘 "
       "1.0 GB，即使清除 2 個較早版本仍不足，未刪除任何版本），已安全暫停本次備份。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    // The profile's configuration is what sends deletions to the engine rather than to plain
    // removal.
    testing::write_text(kopia_config_path(data_, "prof-1"), "{}");
    recorded_versions(3, c.recorded, true);
    readings_ = {kGiB, kGiB, kGiB};
    auto deleted = guard("nas", "/mnt/nas");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), c.error);
    EXPECT_EQ(listed_ids(data_, "prof-1"), (std::vector<std::string>{"v01", "v02", "v03"}));
  }
}

TEST_F(SpaceGuardTest, AListingErrorStopsTheBackup) {
  testing::write_text(snapshot_index_path(data_, "prof-1"), "{");
  readings_ = {0};
  auto deleted = guard("nas", "/mnt/nas");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("解析快照索引失敗：")) << deleted.error();
  // The unreadable index must stay as it was: a fresh one written over it would lose the record of
  // the stored versions.
  EXPECT_EQ(testing::read_text(snapshot_index_path(data_, "prof-1")), "{");
}

TEST_F(SpaceGuardTest, MeasuresWhereTheVersionWillBeWritten) {
  fs::path external = dir_ / "external";  // outside the system disk
  fs::path on_system = dir_ / "system" / "backups";
  struct {
    bool engine;
    std::string type, path;
    fs::path place;
    // With the engine, a local or NAS path is trimmed and used, while a cloud target or a blank
    // path is measured at data_. The cloud row keeps the external reserve even though data_ is on
    // the system disk.
    std::uint64_t reserve;
  } cases[] = {
      {true, "nas", "  " + external.string() + " ", external, kExternalReserve},
      {true, "local", on_system.string(), on_system, kSystemDiskReserve},
      {true, "local", external.string(), external, kExternalReserve},
      {true, "cloud", "gdrive:Backups", data_, kExternalReserve},
      {true, "local", "   ", data_, kSystemDiskReserve},
      // Plain copies go to the data directory, which here lies on the system disk.
      {false, "nas", external.string(), data_, kSystemDiskReserve},
      {false, "cloud", "gdrive:Backups", data_, kSystemDiskReserve},
  };
  for (const auto& c : cases) {
    kopia_ = c.engine ? std::optional<fs::path>("/opt/kopia") : std::nullopt;
    SpacePlan plan = plan_space(data_, c.type, c.path, 100, false, tools_);
    EXPECT_EQ(plan.place, c.place) << c.type << " " << c.path;
    EXPECT_EQ(plan.required, 100 + c.reserve) << c.type << " " << c.path;
  }

  // The external disk has room, the system disk holding the plain copies does not.
  make_versions(data_, "prof-1", 2);
  // Readings now depend on the place instead of the queue, so measuring the wrong disk changes the
  // outcome: 1 GiB fails the 15 GiB reserve, 100 GiB clears the 2 GiB one.
  tools_.available_space = [&](const fs::path& place) -> std::optional<std::uint64_t> {
    return place == data_ ? 1 * kGiB : 100 * kGiB;
  };
  kopia_.reset();
  auto deleted = guard("nas", external.string());
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().find(kSystemDiskReserveSentence), std::string::npos);
  kopia_ = "/opt/kopia";
  EXPECT_EQ(guard("nas", external.string()).value(), 0u);
}

TEST_F(SpaceGuardTest, MaintenanceFollowsEveryDeletionOnceTheEngineDeleted) {
  testing::write_text(kopia_config_path(data_, "prof-1"), "{}");
  auto kopia = testing::write_recording_program(dir_.path(), "kopia", {});
  kopia_ = kopia.program.path();
  auto versions = recorded_versions(4, kGiB, true);
  // Without an engine id, v01 is deleted with no engine call and no maintenance. v02 and v03 each
  // cost a delete and a maintenance run, hence four calls; v04 is the newest and stays.
  versions[0].kopia_snapshot_id.reset();  // made before the engine was installed
  (void)save_snapshot_index(data_, "prof-1", versions);
  // One reading for the start and one after each of three deletions; all zero, so the guard prunes
  // as far as it may and still refuses.
  readings_ = {0, 0, 0, 0};
  ASSERT_FALSE(guard("nas", "/mnt/nas"));
  auto calls = kopia.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].starts_with("snapshot delete k02 --delete")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("maintenance run --full")) << calls[1];
  EXPECT_TRUE(calls[2].starts_with("snapshot delete k03 --delete")) << calls[2];
  EXPECT_TRUE(calls[3].starts_with("maintenance run --full")) << calls[3];
}

// A real small file system: the guard prunes plain copies until the disk genuinely has room.
TEST(SpaceGuardOnTmpfs, PrunesUntilTheDiskHasRoom) {
  TempDir dir;
  fs::path mount_point = dir / "disk";
  fs::create_directories(mount_point);
  // Just above the 2 GiB reserve; tmpfs only uses memory for what is written.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=2100m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << std::strerror(errno);
  // Declared after dir and so destroyed before it: the tmpfs is detached before the temporary
  // folder is removed, also when an assertion returns early.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  fs::path data = mount_point / "data";
  auto versions = make_versions(data, "prof-1", 3);
  std::string chunk(20 * kMiB, 'x');
  for (auto& v : versions) {
    testing::write_text(snapshots_dir(data, "prof-1") / v.id / "big", chunk);
    v.total_bytes = chunk.size();
  }
  ASSERT_TRUE(save_snapshot_index(data, "prof-1", versions));
  auto available = query_available_space(mount_point / "dest" / "not-yet");
  ASSERT_TRUE(available);
  // Room after two of the three 20 MiB versions are gone, not after one.
  std::uint64_t source = 2100 * kMiB - 2 * kGiB - 30 * kMiB;
  // The source is 2100 - 2048 - 30 = 22 MiB, so the demand is 2070 MiB. At most 2040 MiB is free
  // beside three versions, about 2060 after one deletion and 2080 after two.
  ASSERT_LT(*available, source + kExternalReserve);

  StorageTools tools = host_storage_tools();
  // Hiding the engine makes these plain copies, measured at the data directory, which shares the
  // tmpfs with "dest".
  tools.find_kopia = [] { return std::optional<fs::path>(); };
  auto deleted = ensure_space_and_auto_prune(data, "prof-1", "nas", (mount_point / "dest").string(),
                                             source, false, tools);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(listed_ids(data, "prof-1"), (std::vector<std::string>{"v03"}));
}

}  // namespace
}  // namespace hk
