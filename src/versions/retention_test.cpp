/*
 * Tests which versions the retention limit deletes, and how the storage of one version is deleted
 * and a repository compacted. The fixture works on a real index and real folders in a temporary
 * directory, and a recording program takes the place of kopia. Until install_engine has run,
 * find_kopia returns nothing and versions are plain folders; afterwards the tests compare the
 * exact command lines recorded. Most checks therefore look at three things together: the listed
 * ids, the folders left and the calls made.
 */
#include "versions/retention.h"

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

TEST(RetentionLimit, Table) {
  struct {
    std::optional<std::uint64_t> max_snapshots;
    bool system_disk;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {std::nullopt, true, 15},
      {std::nullopt, false, std::nullopt},
      {0, true, std::nullopt},
      {0, false, std::nullopt},
      {3, true, 3},
      {30, false, 30},
  };
  // An unset max_snapshots is printed as 999 when a case fails.
  for (const auto& c : cases)
    EXPECT_EQ(retention_limit(c.max_snapshots, c.system_disk), c.limit)
        << c.max_snapshots.value_or(999) << " " << c.system_disk;
}

// Wires the real delete_version_storage and compact_repository into tools_, so the tests of
// enforce_retention_limit also cover the deletion and the index rewrite behind it.
class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : host_(dir_ / "system") {
    data_ = dir_ / "system" / "data";
    tools_.host = &host_;
    // Reads kopia_ at each call, so a test can install the engine or take it away halfway through.
    tools_.find_kopia = [this] { return kopia_; };
    tools_.delete_version = delete_version_storage;
    tools_.compact = compact_repository;
    // Reports the space as unknown; enforce_retention_limit never asks for it.
    tools_.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  }
  // Sets up both things an engine deletion needs, the program and the profile's configuration
  // file. The tests take either one away to reach the matching error.
  testing::CallLog install_engine() {
    auto kopia =
        testing::write_recording_program(dir_.path(), "kopia", {"KOPIA_PASSWORD", "RCLONE_CONFIG"});
    kopia_ = kopia.program.path();
    testing::write_text(kopia_config_path(data_, "prof-1"), "{}");
    return kopia;
  }
  std::string config() const { return kopia_config_path(data_, "prof-1").string(); }
  // The end of each recorded call: the two variables named in install_engine, in that order, with
  // their values.
  std::string env() const {
    return " | KOPIA_PASSWORD=" + repository_password("prof-1") +
           " RCLONE_CONFIG=" + (data_ / "rclone.conf").string();
  }

  // Declared before host_, which is built from it: members are initialised in declaration order,
  // and the folder is destroyed after everything that points into it.
  TempDir dir_;
  testing::FolderSystemDisk host_;
  fs::path data_;
  StorageTools tools_;
  std::optional<fs::path> kopia_;
};

TEST_F(StorageTest, RetentionKeepsTheNewestUpToTheLimit) {
  std::string on_system = (dir_ / "system" / "backups").string();
  std::string external = (dir_ / "external").string();
  // The nas case uses the same path as the system disk cases yet gets no default limit, so the
  // type counts as well as the path. The last case sets a limit of 25 for 20 versions and must
  // delete nothing.
  struct {
    const char* name;
    std::string type, path;
    std::optional<std::uint64_t> max_snapshots;
    size_t left;
  } cases[] = {
      {"system disk, no limit set", "local", on_system, std::nullopt, 15},
      {"system disk, limit 0", "local", on_system, 0, 20},
      {"system disk, limit 5", "local", on_system, 5, 5},
      {"external disk, no limit set", "local", external, std::nullopt, 20},
      {"nas, no limit set", "nas", on_system, std::nullopt, 20},
      {"cloud, limit 19", "cloud", "gdrive:x", 19, 19},
      {"more room than versions", "local", external, 25, 20},
  };
  for (const auto& c : cases) {
    // The case before may have deleted versions, so each one starts again from 20.
    fs::remove_all(data_);
    make_versions(data_, "prof-1", 20);
    enforce_retention_limit(data_, "prof-1", c.type, c.path, c.max_snapshots, tools_);
    auto ids = listed_ids(data_, "prof-1");
    ASSERT_EQ(ids.size(), c.left) << c.name;
    // The ids run from v01, the oldest, to v20. With 5 left the first one listed is v16, which is
    // 21 - 5.
    EXPECT_EQ(ids.front(), fmt::format("v{:02}", 21 - c.left)) << c.name;
    // The oldest folder survives only when nothing was deleted, so a version that leaves the index
    // must leave the disk too.
    EXPECT_EQ(fs::exists(snapshots_dir(data_, "prof-1") / "v01"), c.left == 20) << c.name;
    EXPECT_TRUE(fs::exists(snapshots_dir(data_, "prof-1") / "v20")) << c.name;
  }
}

TEST_F(StorageTest, RetentionIgnoresAnUnreadableIndex) {
  testing::write_text(snapshot_index_path(data_, "prof-1"), "[{");
  // The limit of 1 would prune any longer list, but loading fails first, so the broken text must
  // stay byte for byte.
  enforce_retention_limit(data_, "prof-1", "local", "", 1, tools_);
  EXPECT_EQ(testing::read_text(snapshot_index_path(data_, "prof-1")), "[{");
}

TEST_F(StorageTest, RetentionCompactsOnceAfterEngineDeletions) {
  auto kopia = install_engine();
  // The last argument gives the versions engine ids, k01 for v01 and so on, as the calls below
  // show.
  make_versions(data_, "prof-1", 4, true);
  enforce_retention_limit(data_, "prof-1", "nas", "/mnt/nas", 2, tools_);
  // Four versions with a limit of 2 leave an excess of 2: two deletions, oldest first, then a
  // single maintenance run after both.
  EXPECT_EQ(kopia.calls(), (std::vector<std::string>{
                               "snapshot delete k01 --delete --config-file " + config() + env(),
                               "snapshot delete k02 --delete --config-file " + config() + env(),
                               "maintenance run --full --config-file " + config() + env(),
                           }));
  EXPECT_EQ(listed_ids(data_, "prof-1"), (std::vector<std::string>{"v03", "v04"}));
}

TEST_F(StorageTest, RetentionKeepsTheVersionsTheEngineDidNotDelete) {
  auto kopia = install_engine();
  // Makes the deletion of v01 exit with 1. The loop then stops with nothing deleted, so the index
  // is not rewritten and no maintenance follows; the one call counted below is the failed
  // deletion.
  kopia.program.answer("snapshot-delete", 1, "", "ERROR read-only file system\n");
  make_versions(data_, "prof-1", 4, true);
  enforce_retention_limit(data_, "prof-1", "nas", "/mnt/nas", 2, tools_);
  EXPECT_EQ(listed_ids(data_, "prof-1"), (std::vector<std::string>{"v01", "v02", "v03", "v04"}));
  EXPECT_EQ(kopia.calls().size(), 1u) << "the first failure ends the pass";
}

TEST_F(StorageTest, DeletesThroughTheEngineWhenItHoldsTheVersion) {
  auto kopia = install_engine();
  auto versions = make_versions(data_, "prof-1", 1, true);
  // True means that the engine did the deleting, which is what makes the caller compact
  // afterwards. No maintenance runs from here.
  EXPECT_EQ(delete_version_storage(data_, "prof-1", "local", "/t", versions[0], tools_), true);
  EXPECT_EQ(kopia.calls(), (std::vector<std::string>{"snapshot delete k01 --delete --config-file " +
                                                     config() + env()}));
  // A version the engine deleted keeps its folder in the data directory; the plain cases below
  // remove it.
  EXPECT_TRUE(fs::exists(snapshots_dir(data_, "prof-1") / "v01"));

  // Not named by the engine: no id, or an id that would read as an option. Its plain copies go.
  SnapshotRecord plain = versions[0];
  plain.kopia_snapshot_id.reset();
  EXPECT_EQ(delete_version_storage(data_, "prof-1", "local", "/t", plain, tools_), false);
  EXPECT_FALSE(fs::exists(snapshots_dir(data_, "prof-1") / "v01"));
  SnapshotRecord option_like = versions[0];
  option_like.kopia_snapshot_id = "--all";
  EXPECT_EQ(delete_version_storage(data_, "prof-1", "local", "/t", option_like, tools_), false);
  // Still the one call from the first deletion: neither plain case reached the engine.
  EXPECT_EQ(kopia.calls().size(), 1u);

  // The engine's, but it cannot be asked: the data stays, and so must the record.
  fs::remove(kopia_config_path(data_, "prof-1"));
  EXPECT_EQ(delete_version_storage(data_, "prof-1", "local", "/t", versions[0], tools_).error(),
            "刪除版本 v01 失敗：找不到 Kopia 設定檔");
  // The configuration is still missing too, yet the error names the program, so a missing program
  // is reported first.
  kopia_.reset();
  EXPECT_EQ(delete_version_storage(data_, "prof-1", "local", "/t", versions[0], tools_).error(),
            "刪除版本 v01 失敗：找不到 Kopia 執行檔");
  EXPECT_EQ(kopia.calls().size(), 1u);
}

TEST_F(StorageTest, DeletesPlainCopyFoldersInsideTheirFoldersOnly) {
  fs::path target = dir_ / "target";
  // Puts a copy of the version in both places a plain copy can be, the data directory and the
  // destination, so each can be checked on its own.
  auto make = [&](const std::string& id) {
    testing::write_text(snapshots_dir(data_, "prof-1") / id / "files" / "f", "x");
    testing::write_text(target / "Shorewatch" / "prof-1" / id / "f", "x");
    return SnapshotRecord{.id = id, .profile_id = "prof-1"};
  };
  // The spaces around the path must be trimmed, or the copy at the destination would not be found.
  // False means that the engine had no part in it.
  EXPECT_EQ(delete_version_storage(data_, "prof-1", "nas", " " + target.string() + " ", make("v1"),
                                   tools_),
            false);
  EXPECT_FALSE(fs::exists(snapshots_dir(data_, "prof-1") / "v1"));
  EXPECT_FALSE(fs::exists(target / "Shorewatch" / "prof-1" / "v1"));

  // The same path under another type: only the copy in the data directory goes.
  delete_version_storage(data_, "prof-1", "cloud", target.string(), make("v2"), tools_);
  EXPECT_FALSE(fs::exists(snapshots_dir(data_, "prof-1") / "v2"));
  EXPECT_TRUE(fs::exists(target / "Shorewatch" / "prof-1" / "v2")) << "not a disk destination";

  // Hostile ids from a tampered index or profile list never leave their folders.
  testing::write_text(dir_ / "system" / "victim" / "keep", "x");
  // Joined to a folder, an empty id or "." names the folder itself and ".." its parent, so
  // removing the result would take other versions along.
  for (const char* id : {"..", "../../victim", "", "."})
    delete_version_storage(data_, "prof-1", "local", target.string(), SnapshotRecord{.id = id},
                           tools_);
  // Here the profile id is the part that climbs, while the version id is an ordinary name.
  delete_version_storage(data_, "..", "local", target.string(), SnapshotRecord{.id = "victim"},
                         tools_);
  EXPECT_TRUE(fs::exists(dir_ / "system" / "victim" / "keep"));
  // These two are the profile's own folders, which an empty id or "." would have named.
  EXPECT_TRUE(fs::exists(snapshots_dir(data_, "prof-1")));
  EXPECT_TRUE(fs::exists(target / "Shorewatch" / "prof-1"));
}

TEST_F(StorageTest, MaintenanceRunsOnlyWithEngineAndConfiguration) {
  compact_repository(data_, "prof-1", tools_);  // no engine: nothing to run
  auto kopia = install_engine();
  compact_repository(data_, "prof-1", tools_);
  EXPECT_EQ(kopia.calls(),
            (std::vector<std::string>{"maintenance run --full --config-file " + config() + env()}));
  // The program is still installed, so it is the missing configuration alone that prevents a
  // second run.
  fs::remove(kopia_config_path(data_, "prof-1"));
  compact_repository(data_, "prof-1", tools_);
  EXPECT_EQ(kopia.calls().size(), 1u);
}

}  // namespace
}  // namespace hk
