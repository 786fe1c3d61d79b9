/*
 * Checks whole-version restores against real folders: each test builds a source, stores a version
 * of it, changes the source, the index or the storage, and compares the resulting tree, message
 * and progress events with what is expected. The round trip runs for both kinds of version, since
 * they share the mode, path and mirror rules but fetch their files differently. The refusal tests
 * depend on the order inside the restore: paths are checked first, then the engine is asked, and
 * only then is the target touched. Smaller tests cover the sibling folder's name, the percentages
 * and the clean-up of empty folders.
 */
#include "operations/restore.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "state/app_state.h"
#include "testing/recording_program.h"
#include "testing/restore_fixtures.h"
#include "testing/tree.h"
#include "versions/version_paths.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::folder;
using testing::link;
using testing::make_tree;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

constexpr const char* kProfile = "prof-1";

// The sink keeps a pointer to this object, which must therefore live as long as the restore.
// Recorded().sink() written directly as an argument meets that, because the temporary lasts until
// the full call expression ends.
struct Recorded {
  std::vector<ProgressEvent> events;
  ProgressSink sink() {
    return [this](ProgressEvent event) { events.push_back(std::move(event)); };
  }
};

// A source folder with nested files, an empty file and a name that is not ASCII.
void make_source(const fs::path& source) {
  // Five files of 5, 5, 7, 0 and 5 bytes, 22 in all; the progress and count checks below rest on
  // these sums.
  make_tree(source, {file("a.txt", "alpha"), file("docs/b.txt", "bravo"),
                     file("docs/deep/c.txt", "charlie"), file("docs/empty.txt", ""),
                     file("照片/d.txt", "delta")});
}

SnapshotRecord make_version(bool engine, const fs::path& data, const fs::path& source) {
  return engine ? testing::make_engine_version(data, kProfile, "v1", source)
                : testing::make_plain_version(data, kProfile, "v1", source);
}

// The parameter is true for an engine version and false for plain copies.
class RestoreRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RestoreRoundTrip, NewFolderThenOverwriteWithMirroredDeletions) {
  bool engine = GetParam();
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src", outside = temp / "outside";
  make_source(source);
  auto original = tree_of(source);
  SnapshotRecord version = make_version(engine, data, source);
  ASSERT_EQ(version.id, "v1");
  // The engine's tag follows the first words of the completion text and is empty for plain copies,
  // so the remaining text can be compared alike for both.
  const std::string done = engine ? "已完成 Kopia" : "已完成";

  // Into a chosen folder, created when missing: the tree comes back as it was.
  fs::path chosen = temp / "chosen" / "here";
  Recorded into_new;
  // The blanks around the folder must be trimmed away, or the restore would go to a different path
  // than the one compared below.
  auto restored = restore_snapshot_with_progress(
      {data, kProfile, "v1", source.string(), "new_folder", "  " + chosen.string() + " "},
      into_new.sink());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_of(chosen), original);
  EXPECT_EQ(restored->restored_files, 5u);
  EXPECT_EQ(restored->destination, chosen.string());
  EXPECT_EQ(restored->message,
            done + "「安全還原至新資料夾」，共還原 5 個檔案至 " + chosen.string());
  ASSERT_FALSE(into_new.events.empty());
  // This event is sent by the restore itself once the target exists and before the first file is
  // fetched, so it comes first for either kind of version.
  EXPECT_EQ(into_new.events.front().current_file, "準備還原檔案...");
  EXPECT_EQ(into_new.events.front().percent, 10);
  EXPECT_EQ(into_new.events.back().percent, 100);
  EXPECT_EQ(into_new.events.back().done_bytes, 22u);
  for (const ProgressEvent& event : into_new.events) EXPECT_EQ(event.phase, "restore");

  // Over an unchanged source nothing is deleted and the message says nothing of it.
  auto unchanged = restore_snapshot_with_progress(
      {data, kProfile, "v1", source.string(), "overwrite", {}}, Recorded().sink());
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(unchanged->message,
            done + "「覆蓋還原至原資料夾」，共還原 5 個檔案至 " + source.string());

  // Changed, added, removed; excluded names and a link to a folder outside.
  make_tree(outside, {file("keep.txt", "outside")});
  // Made after the version was stored, so it holds none of these additions. extra.txt and
  // new/deeper/extra.txt should go, and the empty folders with them; the excluded names and the
  // link should stay.
  make_tree(source,
            {file("a.txt", "changed"), file("extra.txt", "x"), file("new/deeper/extra.txt", "x"),
             folder("empty/inner"), file(".DS_Store", "clutter"), file("node_modules/m.js", "m"),
             link("outlink", outside.string())});
  // A file missing from the source must come back, so the overwrite has to add as well as replace
  // and delete.
  fs::remove(source / "docs" / "deep" / "c.txt");
  Recorded over;
  // The custom destination is read in new-folder mode only. Here it must have no effect, and the
  // check for /ignored confirms that nothing was made there.
  auto overwritten = restore_snapshot_with_progress(
      {data, kProfile, "v1", source.string(), "overwrite", "/ignored/in/this/mode"}, over.sink());
  ASSERT_TRUE(overwritten) << overwritten.error();
  // The restored tree is the original plus what the scan does not offer for deletion: excluded
  // names and links.
  auto expected = original;
  expected[".DS_Store"] = "f:clutter";
  expected["node_modules"] = "d";
  expected["node_modules/m.js"] = "f:m";
  expected["outlink"] = "l:" + outside.string();
  EXPECT_EQ(tree_of(source), expected);
  // The outside folder is reachable through outlink, so this fails if the scan, the clean-up or
  // the removal ever walks through a link.
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"keep.txt", "f:outside"}}));
  EXPECT_FALSE(fs::exists("/ignored"));
  // Only files are counted. The folders new, new/deeper, empty and empty/inner disappear too, yet
  // the message says 2.
  EXPECT_EQ(overwritten->message, done +
                                      "「覆蓋還原至原資料夾」，共還原 5 個檔案，並移除 2 "
                                      "個不在該版本中的檔案至 " +
                                      source.string());
}

INSTANTIATE_TEST_SUITE_P(BothEngines, RestoreRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Engine" : "PlainCopies"; });

// A source folder that holds the data directory (the user protects the home folder) or the
// local destination: backups leave both out, so mirroring a version must not empty them.
TEST(Restore, OverwriteKeepsWhatBackupsLeaveOut) {
  TempDir temp;
  fs::path source = temp / "home", data = source / "appdata", backups = source / "Backups";
  make_tree(source, {file("a.txt", "alpha")});
  // Stored while the source held only a.txt, so everything added afterwards is missing from the
  // version and would be deleted unless a rule protects it.
  testing::make_plain_version(data, kProfile, "v1", source);
  make_tree(source, {file("appdata/profiles.json", "[]"), file("Backups/Shorewatch/x", "x"),
                     file("stray.txt", "stray")});
  // The destination is given through a link and padded with blanks. The scan meets the real folder
  // inside the source, so the protection works only because the path is trimmed and its canonical
  // form is added to the list.
  fs::create_directory_symlink(backups, temp / "backups-link");
  // Taken after profiles.json was added, so the comparison covers that file along with the stored
  // version.
  auto before = tree_of(data);
  auto restored = restore_snapshot_with_progress(
      {data, kProfile, "v1", source.string(), "overwrite", std::nullopt, "local",
       " " + (temp / "backups-link").string() + " "},
      Recorded().sink());
  ASSERT_TRUE(restored) << restored.error();
  // Of the three additions only stray.txt may be counted.
  EXPECT_TRUE(restored->message.find("並移除 1 個") != std::string::npos) << restored->message;
  EXPECT_FALSE(fs::exists(source / "stray.txt"));
  EXPECT_EQ(tree_of(data), before);
  EXPECT_EQ(read_text(backups / "Shorewatch" / "x"), "x");
}

TEST(Restore, NewFolderWithoutAChosenFolderMakesASiblingNamedByTime) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src";
  make_tree(source, {file("a.txt", "alpha")});
  testing::make_plain_version(data, kProfile, "v1", source);
  // No destination and a blank one must both lead to the sibling folder.
  for (std::optional<std::string> custom : {std::optional<std::string>(), {" \t "}}) {
    auto restored = restore_snapshot_with_progress(
        {data, kProfile, "v1", source.string(), "new_folder", custom}, Recorded().sink());
    ASSERT_TRUE(restored) << restored.error();
    fs::path made(restored->destination);
    EXPECT_EQ(made.parent_path(), temp.path());
    // The stamp is eight digits for the day and six for the time, in local time.
    EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex("src_還原_\\d{8}_\\d{6}")))
        << made;
    EXPECT_EQ(testing::read_text(made / "a.txt"), "alpha");
    // The name changes only once a second, so without this the second round could restore into the
    // folder left by the first.
    fs::remove_all(made);
  }
  // The trailing slash is cut before the name is taken, so "/a/b/" gives the name b and the parent
  // /a.
  EXPECT_EQ(sibling_restore_folder("/a/b/", "_還原_", {}).parent_path(), fs::path("/a"));
  // The root has no last component, so the name falls back to "restored" and the parent to the
  // current folder.
  EXPECT_TRUE(
      sibling_restore_folder("/", "_x_", {}).filename().string().starts_with("restored_x_"));
  EXPECT_EQ(sibling_restore_folder("/", "_x_", {}).parent_path(), fs::path("."));
}

TEST(Restore, PlainCopiesMissingFromStorageAreSkippedAndPercentFollowsFilesWithoutBytes) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src", target = temp / "target";
  make_tree(source, {file("a"), file("b"), file("c"), file("d")});
  SnapshotRecord version = testing::make_plain_version(data, kProfile, "v1", source);
  // One missing copy is passed over without an error, unlike a missing version folder, which stops
  // the restore.
  fs::remove(fs::path(version.storage_dir) / "c");
  Recorded recorded;
  auto restored = restore_snapshot_with_progress(
      {data, kProfile, "v1", source.string(), "new_folder", target.string()}, recorded.sink());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored_files, 3u);
  // Files are restored in parallel and reported now and then; the last report is exact.
  ASSERT_GE(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events.front().percent, 10);
  // Starts at 1 because the first event is the fixed 10 percent. With four files and no bytes to
  // go by, one file done is 25 percent; parallel work may skip a step, so each of the three values
  // is accepted.
  for (size_t i = 1; i < recorded.events.size(); ++i) {
    int percent = recorded.events[i].percent;
    EXPECT_TRUE(percent == 25 || percent == 50 || percent == 75) << percent;
  }
  // The skipped file is never counted as done, so the last report stays at 3 of 4 instead of
  // reaching 100.
  EXPECT_EQ(recorded.events.back().percent, 75);
  EXPECT_EQ(recorded.events.back().done_files, 3u);
  EXPECT_FALSE(fs::exists(target / "c"));
}

// Where a plain-copy version lies follows from the data directory, the profile and the id alone:
// a record naming another folder, a version folder swapped for a link and a copy whose size is
// not the recorded one never pass for the version.
TEST(Restore, PlainCopiesComeOnlyFromTheVersionsOwnFolder) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src", decoy = temp / "decoy";
  fs::path version = data / "snapshots" / kProfile / "v1";
  make_tree(source, {file("a.txt", "alpha")});
  make_tree(decoy, {file("files/a.txt", "decoy")});  // the same size as the real copy
  // Each change is made after the version is on disk and before its index is saved, so it can
  // alter the record, the files or both.
  struct {
    const char* name;
    std::function<void(SnapshotRecord&)> change;
    std::string error;  // empty: the version's own copy comes back
  } cases[] = {
      {"the record names another folder",
       [&](SnapshotRecord& r) { r.storage_dir = (decoy / "files").string(); }, ""},
      {"the version folder is a link",
       [&](SnapshotRecord&) {
         // The decoy has the same layout below it, so following the link would find a file of the
         // right name and size and restore the wrong content without complaint.
         fs::remove_all(version);
         fs::create_directory_symlink(decoy, version);
       },
       "快照實體檔案目錄遺失：" + (version / "files").string()},
      {"a copy of another size",
       [&](SnapshotRecord&) { testing::write_text(version / "files" / "a.txt", "alphabet"); },
       "快照實體檔案與紀錄不符：a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    // The target is cleared as well, because the check that a refused restore creates no folder
    // would otherwise see the one from an earlier case.
    fs::remove_all(temp / "target");
    SnapshotRecord record = testing::make_plain_version(data, kProfile, "v1", source);
    c.change(record);
    ASSERT_TRUE(save_snapshot_index(data, kProfile, {record}));
    auto restored = restore_snapshot_with_progress(
        {data, kProfile, "v1", source.string(), "new_folder", (temp / "target").string()},
        Recorded().sink());
    if (c.error.empty()) {
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(read_text(temp / "target" / "a.txt"), "alpha");
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), c.error);
      // The stored copies are checked before the target folder is made, so a refusal leaves
      // nothing behind.
      EXPECT_FALSE(fs::exists(temp / "target"));
    }
  }
}

// An empty version is a valid one and restores to zero files. Plain copies have nothing to report
// after the opening event, while the engine still sends two more and ends at 100.
TEST(Restore, EmptyVersions) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src";
  fs::create_directories(source);
  for (bool engine : {false, true}) {
    fs::remove_all(data);
    make_version(engine, data, source);
    Recorded recorded;
    auto restored = restore_snapshot_with_progress(
        {data, kProfile, "v1", source.string(), "new_folder", (temp / "t").string()},
        recorded.sink());
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->restored_files, 0u);
    ASSERT_EQ(recorded.events.size(), engine ? 3u : 1u);
    EXPECT_EQ(recorded.events.back().percent, engine ? 100 : 10);
  }
}

TEST(Restore, PercentRules) {
  // Bytes decide whenever there are any: 1 of 3 gives 33, rounded down, and 99 of 100 gives 99
  // although all 9 files are done. Too many bytes, 300 of 200, stop at 100. Without bytes the
  // files decide, 1 of 4 being 25, and with neither the answer is 100.
  struct {
    std::uint64_t done_files, total_files, done_bytes, total_bytes;
    int percent;
  } cases[] = {
      {1, 4, 0, 0, 25},  {1, 3, 1, 3, 33}, {9, 9, 99, 100, 99}, {2, 2, 300, 200, 100},
      {0, 0, 0, 0, 100}, {3, 3, 0, 7, 0},  {1, 1, 1, 1, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore_percent(c.done_files, c.total_files, c.done_bytes, c.total_bytes), c.percent)
        << c.done_files << "/" << c.total_files << " " << c.done_bytes << "/" << c.total_bytes;
}

TEST(Restore, EmptyFolderCleanUpKeepsTheRootExcludedNamesLinksAndFiles) {
  TempDir temp;
  fs::path root = temp / "root", outside = temp / "outside";
  make_tree(outside, {folder("empty")});
  // The chain a/b/c goes completely because the deepest folder is removed first, which leaves b
  // and then a empty. kept/empty goes while kept stays for its file, and Library keeps even its
  // empty inner folder because its name is excluded.
  make_tree(root, {folder("a/b/c"), folder("node_modules"), folder("Library/inner"),
                   file("kept/file.txt", "x"), folder("kept/empty"),
                   link("to_outside", (outside / "empty").string())});
  cleanup_empty_dirs(root, root);
  EXPECT_EQ(tree_of(root), (std::map<std::string, std::string>{
                               {"Library", "d"},
                               {"Library/inner", "d"},
                               {"kept", "d"},
                               {"kept/file.txt", "f:x"},
                               {"node_modules", "d"},
                               {"to_outside", "l:" + (outside / "empty").string()},
                           }));
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  fs::path empty_root = temp / "empty_root";
  fs::create_directories(empty_root);
  // The folder passed as root is itself empty, yet it must remain: only what lies below it is
  // removed.
  cleanup_empty_dirs(empty_root, empty_root);
  EXPECT_TRUE(fs::is_directory(empty_root));
}

// Index entries that would write outside the target, refused before anything is written or
// deleted: the target keeps the file the mirror step would have removed, and the place
// outside stays as it was.
TEST(Restore, HostileIndexEntriesAreRefusedBeforeAnythingIsWritten) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src", outside = temp / "outside";
  // Has no answers prepared, since it must not be called: the paths are checked before the engine
  // is asked anything.
  testing::RecordingProgram engine(temp / "kopia");
  // The engine field sets which kind of version the record claims to be, so path checks are seen
  // to apply to both.
  struct {
    std::string relative_path;
    std::string engine;
    std::string error;
  } cases[] = {
      {(outside / "abs.txt").string(), "local-fallback",
       "快照中的檔案路徑不安全：" + (outside / "abs.txt").string()},
      {"../outside/up.txt", "local-fallback", "快照中的檔案路徑不安全：../outside/up.txt"},
      {"docs/../../outside/up.txt", "kopia", "快照中的檔案路徑不安全：docs/../../outside/up.txt"},
      {"link/planted.txt", "local-fallback", "還原路徑經過符號連結：link/planted.txt"},
      {"link/deeper/planted.txt", "kopia", "還原路徑經過符號連結：link/deeper/planted.txt"},
      {"", "local-fallback", "快照中的檔案路徑不安全："},
  };
  for (const auto& c : cases) {
    // In new-folder mode the source is passed as the chosen folder, so both modes meet the same
    // files and the same planted link in the target.
    for (const char* mode : {"overwrite", "new_folder"}) {
      SCOPED_TRACE(c.relative_path + " " + mode);
      fs::remove_all(temp / "data");
      fs::remove_all(source);
      fs::remove_all(outside);
      make_tree(outside, {file("keep.txt", "outside")});
      // stray.txt is what an overwrite would delete, so its survival shows that the mirror step
      // was not reached.
      make_tree(source, {file("a.txt", "alpha"), file("stray.txt", "not in the version"),
                         link("link", outside.string())});
      SnapshotRecord record = testing::version_record(kProfile, "v1", source, c.engine);
      fs::path storage = temp / "storage";
      testing::write_text(storage / "a.txt", "from the version");
      testing::write_text(storage / "planted.txt", "planted");
      record.storage_dir = storage.string();
      // Gives the engine versions a root, so a missing one cannot be the reason for the refusal.
      record.kopia_root_oid = "k1";
      // A good entry comes before the bad one. If entries were checked one by one while restoring,
      // a.txt would already have been replaced when the second was refused, and the tree
      // comparison would show it.
      record.files = {{"a.txt", 16, "-"}, {c.relative_path, 7, "-"}};
      testing::add_version(data, record);
      auto before = tree_of(source);

      auto restored = restore_snapshot_with_progress(
          {data, kProfile, "v1", source.string(), mode,
           std::string(mode) == "new_folder" ? std::optional(source.string()) : std::nullopt},
          Recorded().sink(), testing::kopia_at(engine.path()));
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), c.error);
      EXPECT_EQ(tree_of(source), before);
      EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"keep.txt", "f:outside"}}));
      EXPECT_TRUE(engine.calls().empty());
    }
  }
}

TEST(Restore, ErrorTexts) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src";
  make_tree(source, {file("a.txt", "alpha"), file("sub/b.txt", "bravo")});
  testing::RecordingProgram failing(temp / "failing-kopia");
  // The blanks and the line break around the text are absent from the expected message, so the
  // engine's output must be trimmed.
  failing.answer("restore-k1", 1, "", "  ERROR repository not initialized \n");
  testing::write_text(temp / "not-executable", "");

  // Each case changes one thing about a version that would otherwise restore; an empty kopia means
  // that no engine is found.
  struct Case {
    std::string name;
    std::function<void(SnapshotRecord&)> change;  // the version as stored
    std::string mode = "new_folder";
    std::string target = "target";  // below temp
    std::optional<fs::path> kopia;
    std::string error;  // "*" at the end: a prefix
  };
  fs::path stored = data / "snapshots" / kProfile / "v1" / "files";
  std::vector<Case> cases = {
      {"unknown version", [](SnapshotRecord& r) { r.id = "v2"; }, "new_folder", "target",
       std::nullopt, "找不到指定的快照版本：v1"},
      {"mode", [](SnapshotRecord&) {}, "Overwrite", "target", std::nullopt,
       "不支援的還原模式：Overwrite"},
      {"target under a file", [](SnapshotRecord&) {}, "new_folder", "src/a.txt/inside",
       std::nullopt,
       "無法建立還原目標目錄 " + (temp / "src/a.txt/inside").string() + "：Not a directory"},
      {"no engine", [](SnapshotRecord& r) { r.engine = "kopia"; }, "new_folder", "target",
       std::nullopt, "找不到 Kopia 執行檔，無法還原此 Kopia 加密快照"},
      {"no root",
       [](SnapshotRecord& r) {
         r.engine = "kopia";
         // The loop sets a root id for each record, so it must be removed here. The engine handed
         // in would answer with its own error if started, which shows the root is checked earlier.
         r.kopia_root_oid.reset();
       },
       "new_folder", "target", failing.path(), "此快照缺少 Kopia Root Object ID"},
      {"root taken for an option",
       [](SnapshotRecord& r) {
         r.engine = "kopia";
         // A root that starts with a dash would be read by the engine as an option, so it is
         // treated like a missing one.
         r.kopia_root_oid = "--config-file=/elsewhere";
       },
       "new_folder", "target", failing.path(), "此快照缺少 Kopia Root Object ID"},
      {"engine cannot start", [](SnapshotRecord& r) { r.engine = "kopia"; }, "new_folder", "target",
       temp / "not-executable", "執行 Kopia 還原失敗：Permission denied"},
      {"engine fails", [](SnapshotRecord& r) { r.engine = "kopia"; }, "new_folder", "target",
       failing.path(), "Kopia 還原錯誤：ERROR repository not initialized"},
      // Its mirror step would take every file of the source for one the version lacks.
      {"overwrite without a file list",
       [](SnapshotRecord& r) {
         r.engine = "kopia";
         // Only the list is emptied; the recorded file count stays above zero. That difference
         // separates this version from a truly empty one, which may be mirrored.
         r.files.clear();
       },
       "overwrite", "target", failing.path(),
       "此版本沒有檔案清單，無法覆蓋還原，請改用安全還原至新資料夾"},
      {"storage missing", [](SnapshotRecord& r) { fs::remove_all(r.storage_dir); }, "new_folder",
       "target", std::nullopt, "快照實體檔案目錄遺失：" + stored.string()},
      {"sub-folder is a file", [](SnapshotRecord&) {}, "new_folder", "blocked-sub", std::nullopt,
       "建立還原子目錄失敗：Not a directory"},
      {"file is a folder", [](SnapshotRecord&) {}, "new_folder", "blocked-file", std::nullopt,
       "還原檔案 a.txt 失敗：*"},
  };
  // Made once, as the loop renews only the data directory. The version holds a.txt and sub/b.txt,
  // so a file named sub blocks the sub-folder and a folder named a.txt blocks the file.
  make_tree(temp.path(), {file("blocked-sub/sub", "a file where a folder goes"),
                          file("blocked-file/a.txt/x", "a folder where a file goes")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    SnapshotRecord record = testing::make_plain_version(data, kProfile, "v1", source);
    record.kopia_root_oid = "k1";
    c.change(record);
    // Overwrites the index the fixture wrote, leaving the changed record as the only version of
    // the profile.
    ASSERT_TRUE(save_snapshot_index(data, kProfile, {record}));
    // The chosen folder is passed for the overwrite case too, where it is ignored; that case is
    // refused before the source is touched.
    auto restored = restore_snapshot_with_progress(
        {data, kProfile, "v1", source.string(), c.mode, (temp / c.target).string()},
        Recorded().sink(), testing::kopia_at(c.kopia));
    ASSERT_FALSE(restored);
    testing::expect_error_text(restored.error(), c.error);
  }
}
}  // namespace
}  // namespace hk
