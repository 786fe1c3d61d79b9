/*
 * Saves small version indexes in a temporary data directory and checks what the timeline commands
 * answer from them: summaries, file lists, the column form and the changes between two versions.
 * The pure functions that build the JSON are checked first on plain vectors where they exist, and
 * their output then serves as the expected answer of the commands. Several tests rewrite the index
 * between calls, since answers have to follow the file as it stands now.
 */
#include "commands/timeline.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "testing/temp_dir.h"
#include "versions/index.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr const char* kProfile = "prof-1";

// Builds a record whose count and total follow from its files, so the tests state only the id, the
// time and the files. For example, files of 1 and 5 bytes give a file_count of 2 and a total_bytes
// of 6.
SnapshotRecord version(std::string id, std::string created_at,
                       std::vector<SnapshotFileEntry> files) {
  SnapshotRecord r;
  r.id = std::move(id);
  r.profile_id = kProfile;
  r.created_at = std::move(created_at);
  r.engine = "local-fallback";
  r.file_count = files.size();
  for (const auto& f : files) r.total_bytes += f.size_bytes;
  // Moved only after the count and the sum have been read from it.
  r.files = std::move(files);
  // Uses `r.id` because the parameter `id` has already been moved from.
  r.storage_dir = "/d/" + r.id;
  r.note = "本機備援";
  r.kopia_root_oid = "k" + r.id;
  return r;
}

// Keeps the order of the list, so comparing the result checks order as well as content.
std::vector<std::string> paths(const std::vector<SnapshotFileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative_path);
  return out;
}

class TimelineCommands : public ::testing::Test {
 protected:
  // `dir_` has to be declared above `state_`, whose data directory is a path inside it.
  TimelineCommands() : state_(dir_ / "data", {}) {}
  void save(const std::vector<SnapshotRecord>& records) {
    // A failed ASSERT leaves only this helper: the test is marked as failed but carries on after
    // the call.
    ASSERT_TRUE(save_snapshot_index(state_.data_dir, kProfile, records));
  }
  TempDir dir_;
  AppState state_;
};

TEST_F(TimelineCommands, SummariesAreTheListedRecordsWithoutTheirFiles) {
  // Saved newest first, so the expected "v1" at position 0 shows that the answer is put in order
  // of age.
  save({version("v2", "2026-01-02T10:00:00+08:00", {{"b.txt", 2, "2026-01-02 09:00:00"}}),
        version("v1", "2026-01-01T10:00:00+08:00", {{"a.txt", 1, "2026-01-01 09:00:00"}})});
  auto summaries = list_snapshot_summaries_command(state_, kProfile);
  ASSERT_TRUE(summaries) << summaries.error();
  auto listed = list_snapshots(state_.data_dir, kProfile);
  ASSERT_TRUE(listed);
  Json expected = Json::array();
  for (const SnapshotRecord& r : *listed) {
    Json full = r;
    full.erase("files");
    expected.push_back(full);
  }
  EXPECT_EQ(dump_compact(*summaries), dump_compact(expected));
  // Written out in full because the comparison above would still pass if both listings changed in
  // the same way. The record never sets kopia_snapshot_id, hence the null.
  EXPECT_EQ(dump_compact((*summaries)[0]),
            R"({"id":"v1","profile_id":"prof-1","created_at":"2026-01-01T10:00:00+08:00",)"
            R"("engine":"local-fallback","file_count":1,"total_bytes":1,"storage_dir":"/d/v1",)"
            R"("note":"本機備援","kopia_snapshot_id":null,"kopia_root_oid":"kv1"})");
  // A profile with no index has an empty history, which is not an error.
  EXPECT_EQ(dump_compact(*list_snapshot_summaries_command(state_, "prof-none")), "[]");
}

TEST_F(TimelineCommands, FilesOfOneVersionFollowTheIndexAsItIsReplaced) {
  std::vector<SnapshotRecord> history = {
      version("v1", "2026-01-01T10:00:00+08:00", {{"a.txt", 1, "t1"}, {"gone.txt", 5, "t1"}}),
      version("v2", "2026-01-02T10:00:00+08:00", {{"a.txt", 1, "t1"}, {"新.txt", 3, "t2"}})};
  save(history);
  ASSERT_TRUE(list_snapshot_summaries_command(state_, kProfile));
  auto v1 = list_snapshot_files_command(state_, kProfile, "v1");
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_EQ(*v1, history[0].files);
  EXPECT_EQ(paths(*list_snapshot_files_command(state_, kProfile, "v2")),
            (std::vector<std::string>{"a.txt", "新.txt"}));
  EXPECT_EQ(list_snapshot_files_command(state_, kProfile, "v9").error(),
            "找不到指定的快照版本：v9");

  // The oldest pruned and a new version appended: every version now stands elsewhere.
  history.erase(history.begin());
  // "v2" moves from position 1 to 0 and "v3" takes position 1, so a position remembered from the
  // earlier index would now give the wrong version.
  history.push_back(version("v3", "2026-01-03T10:00:00+08:00", {{"c.txt", 9, "t3"}}));
  save(history);
  EXPECT_EQ(list_snapshot_files_command(state_, kProfile, "v1").error(),
            "找不到指定的快照版本：v1");
  EXPECT_EQ(paths(*list_snapshot_files_command(state_, kProfile, "v3")),
            (std::vector<std::string>{"c.txt"}));
  auto summaries = list_snapshot_summaries_command(state_, kProfile);
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[1]["id"], "v3");
  // `history[0]` is "v2" by now, because "v1" was erased.
  EXPECT_EQ(*list_snapshot_files_command(state_, kProfile, "v2"), history[0].files);
}

TEST_F(TimelineCommands, RefuseWhatTheListingRefuses) {
  EXPECT_EQ(list_snapshot_files_command(state_, kProfile, "v1").error(),
            "找不到指定的快照版本：v1");  // no index: no version
  // An id that would step out of its folder is refused as invalid, unlike a merely unknown id,
  // which lists as empty.
  EXPECT_EQ(list_snapshot_summaries_command(state_, "../prof-1").error(),
            "設定檔識別碼無效：../prof-1");
  EXPECT_EQ(list_snapshot_files_command(state_, "../prof-1", "v1").error(),
            "設定檔識別碼無效：../prof-1");
  // The JSON breaks off in the middle of a record. Such an index has to come back as an error, not
  // as an empty history, and each command has to repeat the error of list_snapshots word for word.
  write_text(snapshot_index_path(state_.data_dir, kProfile), "[{\"id\":\"v1\"");
  auto listing = list_snapshots(state_.data_dir, kProfile);
  ASSERT_FALSE(listing);
  EXPECT_EQ(list_snapshot_summaries_command(state_, kProfile).error(), listing.error());
  EXPECT_EQ(list_snapshot_files_command(state_, kProfile, "v1").error(), listing.error());
  EXPECT_EQ(list_snapshot_file_columns_command(state_, kProfile, "v1").error(), listing.error());
}

// The columns must give back every path, size and time exactly, in the list's order, whatever
// the nesting: top-level files, a folder that is also a file's prefix, a path ending in "/".
TEST_F(TimelineCommands, ColumnsGiveBackEveryFileInItsOrder) {
  // The size in the fifth entry is the largest 64-bit unsigned value, which would be altered by a
  // detour through a double or a signed integer. The sixth entry comes back to a folder met
  // earlier, so its number has to be reused.
  std::vector<SnapshotFileEntry> files = {{"a", 1, "t1"},
                                          {"a/b", 2, "t2"},
                                          {"a/b/c.txt", 3, "t1"},
                                          {"a/b2/c.txt", 4, "-"},
                                          {"專案/會議 紀錄.md", 18446744073709551615ull, "t2"},
                                          {"a/b/", 0, "t1"},
                                          {"top.txt", 7, "t1"}};
  Json columns = file_columns_json(files);
  // Each path is cut after its last slash: "a" gives folder "" and name "a", while "a/b/" gives
  // folder "a/b/" and an empty name. Numbers follow first appearance, so folder_of is 0, 1, 2, 3,
  // 4, 2, 0.
  EXPECT_EQ(dump_compact(columns["folders"]), R"(["","a/","a/b/","a/b2/","專案/"])");
  EXPECT_EQ(dump_compact(columns["times"]), R"(["t1","t2","-"])");
  // Rebuilds each file as a reader of the columns would: the folder text found by number with the
  // name appended, and the time found by number in its own table.
  std::vector<SnapshotFileEntry> back;
  for (size_t i = 0; i < columns["names"].size(); ++i)
    back.push_back({columns["folders"][columns["folder_of"][i].get<size_t>()].get<std::string>() +
                        columns["names"][i].get<std::string>(),
                    columns["sizes"][i].get<std::uint64_t>(),
                    columns["times"][columns["time_of"][i].get<size_t>()].get<std::string>()});
  EXPECT_EQ(back, files);
  // With no files the six keys are still there, each with an empty array.
  EXPECT_EQ(dump_compact(file_columns_json({})),
            R"({"folders":[],"folder_of":[],"names":[],"sizes":[],"times":[],"time_of":[]})");

  // The same files now go through the saved index, so writing and parsing must keep them exact
  // too.
  save({version("v1", "2026-01-01T10:00:00+08:00", files)});
  auto answered = list_snapshot_file_columns_command(state_, kProfile, "v1");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, columns);
  EXPECT_EQ(list_snapshot_file_columns_command(state_, kProfile, "v9").error(),
            "找不到指定的快照版本：v9");
}

// Only what differs crosses: new files, a size or a time changed (each alone), and the paths
// gone, in the base's order; a file the same in both is left out.
TEST_F(TimelineCommands, ChangesAgainstABaseCarryOnlyWhatDiffers) {
  // "a" and "same" are equal in both lists. "b/size" will differ only in size (2 to 20) and
  // "b/time" only in time ("t1" to "t2"), so each comparison is tested alone.
  std::vector<SnapshotFileEntry> base = {{"a", 1, "t1"},      {"b/size", 2, "t1"},
                                         {"b/time", 3, "t1"}, {"gone1", 4, "t1"},
                                         {"same", 5, "t1"},   {"z/gone2", 6, "t1"}};
  std::vector<SnapshotFileEntry> files = {{"a", 1, "t1"},
                                          {"b/new", 9, "t2"},
                                          {"b/size", 20, "t1"},
                                          {"b/time", 3, "t2"},
                                          {"same", 5, "t1"}};
  Json changes = file_changes_json("v1", files, base);
  EXPECT_EQ(changes["base"], "v1");
  EXPECT_EQ(changes["changed"],
            file_columns_json({{"b/new", 9, "t2"}, {"b/size", 20, "t1"}, {"b/time", 3, "t2"}}));
  EXPECT_EQ(dump_compact(changes["removed"]), R"(["gone1","z/gone2"])");
  // A list compared with itself has nothing removed and nothing changed.
  EXPECT_EQ(dump_compact(file_changes_json("v1", base, base)["removed"]), "[]");
  EXPECT_EQ(file_changes_json("v1", base, base)["changed"], file_columns_json({}));

  save({version("v1", "2026-01-01T10:00:00+08:00", base),
        version("v2", "2026-01-02T10:00:00+08:00", files)});
  auto answered = list_snapshot_file_changes_command(state_, kProfile, "v2", "v1");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, changes);
  // The error names whichever id is missing, whether it is the base or the version asked for.
  EXPECT_EQ(list_snapshot_file_changes_command(state_, kProfile, "v2", "v9").error(),
            "找不到指定的快照版本：v9");
  EXPECT_EQ(list_snapshot_file_changes_command(state_, kProfile, "v9", "v1").error(),
            "找不到指定的快照版本：v9");
}

// A step reads the version before against the one read the step before, which the core keeps;
// whatever it keeps, an index written since answers as written, and a version the kept one
// was never compared with still comes out right.
TEST_F(TimelineCommands, StepsAnswerFromTheIndexAsItIsNow) {
  std::vector<SnapshotFileEntry> v1 = {{"a", 1, "t1"}, {"b", 2, "t1"}};
  std::vector<SnapshotFileEntry> v2 = {{"a", 1, "t1"}, {"b", 3, "t2"}};
  std::vector<SnapshotFileEntry> v3 = {{"a", 1, "t1"}, {"c", 4, "t3"}};
  save({version("v1", "2026-01-01T10:00:00+08:00", v1),
        version("v2", "2026-01-02T10:00:00+08:00", v2),
        version("v3", "2026-01-03T10:00:00+08:00", v3)});
  // Reading the columns leaves "v3" as the kept version, so the next call finds its base already
  // in memory.
  ASSERT_TRUE(list_snapshot_file_columns_command(state_, kProfile, "v3"));
  EXPECT_EQ(*list_snapshot_file_changes_command(state_, kProfile, "v2", "v3"),
            file_changes_json("v3", v2, v3));
  // The call before replaced the kept version with "v2", which is the base here. In the same way,
  // this call leaves "v1" for the next one.
  EXPECT_EQ(*list_snapshot_file_changes_command(state_, kProfile, "v1", "v2"),
            file_changes_json("v2", v1, v2));
  EXPECT_EQ(*list_snapshot_file_changes_command(state_, kProfile, "v3", "v1"),
            file_changes_json("v1", v3, v1));
  // The kept version is "v3" at this point, so "v2" is read once and serves as both sides, which
  // leaves nothing to report as different.
  EXPECT_EQ(*list_snapshot_file_changes_command(state_, kProfile, "v2", "v2"),
            file_changes_json("v2", v2, v2));

  // The same ids, other files: nothing kept from before may answer.
  std::vector<SnapshotFileEntry> other = {{"z", 9, "t9"}};
  // Only "v1" and "v3" get new files. An answer built from the earlier "v3" would differ: against
  // the new one, both files of "v2" count as changed and "z" as removed.
  save({version("v1", "2026-01-01T10:00:00+08:00", other),
        version("v2", "2026-01-02T10:00:00+08:00", v2),
        version("v3", "2026-01-03T10:00:00+08:00", other)});
  EXPECT_EQ(*list_snapshot_file_changes_command(state_, kProfile, "v2", "v3"),
            file_changes_json("v3", v2, other));
  // "v1" was read before the rewrite under the same id, and now has to show the new file.
  EXPECT_EQ(*list_snapshot_file_columns_command(state_, kProfile, "v1"), file_columns_json(other));
}

}  // namespace
}  // namespace hk
