/*
 * Runs restore_single_file against versions made from small source trees, both as plain copies and
 * through the engine. The placement cases check where the file lands and what the result says; the
 * refusal cases check the error text and that nothing was written. The error table stores a
 * freshly changed record for each row, so one broken condition is met at a time.
 */
#include "operations/single_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "state/app_state.h"
#include "testing/recording_program.h"
#include "testing/restore_fixtures.h"
#include "testing/tree.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::link;
using testing::make_tree;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

constexpr const char* kProfile = "prof-1";

TEST(SingleFile, FileNames) {
  // "docs/" still yields a name here; that it is a folder is found out later, when the version's
  // record is checked.
  struct {
    const char* relative_path;
    const char* name;
  } cases[] = {{"docs/a.txt", "a.txt"},  {"a.txt", "a.txt"},    {"docs/", "docs"},
               {"docs/./", "docs"},      {"", "restored_file"}, {".", "restored_file"},
               {"a/..", "restored_file"}};
  for (const auto& c : cases)
    EXPECT_EQ(version_file_name(c.relative_path), c.name) << c.relative_path;
}

// The parameter chooses the kind of version: true for one made by the engine, false for plain
// copies.
class SingleFilePlacement : public ::testing::TestWithParam<bool> {};

// Overwrite puts the file back at its place (recreating its folders); a chosen folder gets the
// file under its own name only; without one a fresh sibling folder is made.
TEST_P(SingleFilePlacement, EachModeAndDestination) {
  bool engine = GetParam();
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src";
  make_tree(source, {file("docs/deep/a.txt", "alpha"), file("b.txt", "bravo")});
  SnapshotRecord version = engine ? testing::make_engine_version(data, kProfile, "v1", source)
                                  : testing::make_plain_version(data, kProfile, "v1", source);
  ASSERT_EQ(version.id, "v1");
  const std::string done = engine ? "已透過 Kopia 還原單一檔案" : "已還原單一檔案";
  // Removes the folders too, so the overwrite below has to make "docs/deep" again before it can
  // place the file.
  fs::remove_all(source / "docs");

  // Overwrite takes its place from the source folder, so the custom destination "/ignored" must
  // have no effect.
  auto back = restore_single_file(
      {data, kProfile, "v1", "docs/deep/a.txt", source.string(), "overwrite", "/ignored"});
  ASSERT_TRUE(back) << back.error();
  fs::path placed = source / "docs/deep/a.txt";
  EXPECT_EQ(read_text(placed), "alpha");
  EXPECT_EQ(back->restored_files, 1u);
  EXPECT_EQ(back->destination, placed.string());
  EXPECT_EQ(back->message, done + "「a.txt」至 " + placed.string());

  fs::path chosen = temp / "chosen";
  // The blanks around the chosen path must be trimmed, or the file would land in a folder with
  // another name.
  auto into = restore_single_file({data, kProfile, "v1", "docs/deep/a.txt", source.string(),
                                   "new_folder", " " + chosen.string() + "  "});
  ASSERT_TRUE(into) << into.error();
  // Compares the whole tree, so a leftover "docs/deep" in the chosen folder would fail here.
  EXPECT_EQ(tree_of(chosen), (std::map<std::string, std::string>{{"a.txt", "f:alpha"}}));
  EXPECT_EQ(into->destination, (chosen / "a.txt").string());

  // A destination of blanks counts as none, which leads to the new sibling folder.
  auto fresh = restore_single_file(
      {data, kProfile, "v1", "b.txt", source.string(), "new_folder", std::string(" ")});
  ASSERT_TRUE(fresh) << fresh.error();
  fs::path made(fresh->destination);
  EXPECT_EQ(made.filename(), "b.txt");
  // The file's folder sits next to the source, directly in the temporary folder, and not inside
  // the source.
  EXPECT_EQ(made.parent_path().parent_path(), temp.path());
  EXPECT_TRUE(std::regex_match(made.parent_path().filename().string(),
                               std::regex("src_單檔還原_\\d{8}_\\d{6}")));
  EXPECT_EQ(read_text(made), "bravo");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, SingleFilePlacement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Engine" : "PlainCopies"; });

// A relative path that would leave the source folder, or pass a link inside it, writes nothing.
TEST(SingleFile, HostilePathsWriteNothing) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src", outside = temp / "outside";
  make_tree(source, {file("docs/a.txt", "alpha")});
  SnapshotRecord version = testing::make_plain_version(data, kProfile, "v1", source);
  testing::write_text(fs::path(version.storage_dir) / "planted.txt", "planted");
  make_tree(outside, {file("keep.txt", "outside")});
  fs::remove_all(source / "docs");
  // "docs" in the source is now a link to the outside folder, so writing "docs/a.txt" along it
  // would put the file there.
  make_tree(source, {link("docs", outside.string())});
  // The first path is well formed and fails on the link alone; the others fail as paths. The empty
  // one would stand for the source folder itself.
  struct {
    std::string relative_path;
    std::string error;
  } cases[] = {
      {"docs/a.txt", "還原路徑經過符號連結：docs/a.txt"},
      {"../outside/planted.txt", "快照中的檔案路徑不安全：../outside/planted.txt"},
      {(outside / "planted.txt").string(),
       "快照中的檔案路徑不安全：" + (outside / "planted.txt").string()},
      {"", "快照中的檔案路徑不安全："},
  };
  // Taken over the whole temporary folder, so that a stray folder or a file written outside the
  // source shows up in the comparison at the end.
  auto before = tree_of(temp.path());
  for (const auto& c : cases) {
    auto restored = restore_single_file(
        {data, kProfile, "v1", c.relative_path, source.string(), "overwrite", std::nullopt});
    ASSERT_FALSE(restored) << c.relative_path;
    EXPECT_EQ(restored.error(), c.error);
  }
  EXPECT_EQ(tree_of(temp.path()), before);
}

// A folder of the version is no single file: the engine would restore it whole and the result
// would say one file.
TEST(SingleFile, AFolderOfTheVersionIsRefused) {
  TempDir temp;
  fs::path source = temp / "src";
  make_tree(source, {file("docs/a.txt", "alpha"), file("docs/deep/b.txt", "bravo")});
  for (bool engine : {false, true}) {
    SCOPED_TRACE(engine ? "engine" : "plain copies");
    // Each kind of version gets its own data folder, as both use the same profile and version id.
    fs::path data = temp / (engine ? "data-engine" : "data-plain");
    SnapshotRecord version = engine ? testing::make_engine_version(data, kProfile, "v1", source)
                                    : testing::make_plain_version(data, kProfile, "v1", source);
    ASSERT_EQ(version.id, "v1");
    // Both modes must refuse, since they take different ways through the placement before the
    // record is checked.
    for (const char* mode : {"new_folder", "overwrite"}) {
      auto restored = restore_single_file(
          {data, kProfile, "v1", "docs/", source.string(), mode, (temp / "out").string()},
          testing::kopia_at(testing::standin_kopia()));
      ASSERT_FALSE(restored) << mode;
      EXPECT_EQ(restored.error(), "快照中找不到該檔案：docs/");
    }
    // The refusal comes before any folder is made, so even the chosen destination must not exist.
    EXPECT_FALSE(fs::exists(temp / "out"));
    // "a.txt", "deep" and "deep/b.txt" make three entries: the source is as it was.
    EXPECT_EQ(tree_of(source / "docs").size(), 3u);
  }
}

TEST(SingleFile, ErrorTexts) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src";
  make_tree(source, {file("docs/a.txt", "alpha")});
  testing::RecordingProgram failing(temp / "failing-kopia");
  // The program fails for the object path made of the root id and the file's path; its error
  // output must reach the user without the line break.
  failing.answer("restore-k1/docs/a.txt", 1, "", "ERROR object not found\n");
  testing::write_text(temp / "not-executable", "");
  testing::write_text(temp / "blocked", "a file where a folder goes");
  // "taken/a.txt" is itself a folder, so the destination can be opened but the file cannot be put
  // in place.
  testing::write_text(temp / "taken/a.txt/x", "a folder where the file goes");

  struct Case {
    std::string name;
    std::function<void(SnapshotRecord&)> change;
    // The defaults describe a request that would succeed on a plain version, apart from the error
    // each row expects.
    std::string relative_path = "docs/a.txt";
    std::string mode = "new_folder";
    std::string destination = "out";  // below temp
    std::optional<fs::path> kopia;
    std::string error;  // "*" at the end: a prefix
  };
  auto as_engine = [](SnapshotRecord& r) { r.engine = "kopia"; };
  std::vector<Case> cases = {
      {"unknown version", [](SnapshotRecord& r) { r.id = "v2"; }, "docs/a.txt", "new_folder", "out",
       std::nullopt, "找不到指定的快照版本：v1"},
      {"mode", [](SnapshotRecord&) {}, "docs/a.txt", "Overwrite", "out", std::nullopt,
       "不支援的還原模式：Overwrite"},
      {"folder under a file", [](SnapshotRecord&) {}, "docs/a.txt", "new_folder", "blocked/inside",
       std::nullopt,
       "無法建立目標目錄 " + (temp / "blocked/inside").string() + "：Not a directory"},
      {"no engine", as_engine, "docs/a.txt", "new_folder", "out", std::nullopt,
       "找不到 Kopia 執行檔，無法還原單一檔案"},
      {"no root",
       [](SnapshotRecord& r) {
         // The root id is set for each record before this runs, so it has to be taken away here to
         // reach this error.
         r.engine = "kopia";
         r.kopia_root_oid.reset();
       },
       "docs/a.txt", "new_folder", "out", failing.path(), "此快照缺少 Kopia Root Object ID"},
      {"engine cannot start", as_engine, "docs/a.txt", "new_folder", "out", temp / "not-executable",
       "執行 Kopia 單檔還原失敗：Permission denied"},
      {"engine fails", as_engine, "docs/a.txt", "new_folder", "out", failing.path(),
       "Kopia 單檔還原錯誤：ERROR object not found"},
      {"stored copy missing", [](SnapshotRecord&) {}, "docs/gone.txt", "new_folder", "out",
       std::nullopt, "快照中找不到該檔案：docs/gone.txt"},
      {"copy fails", [](SnapshotRecord&) {}, "docs/a.txt", "new_folder", "taken", std::nullopt,
       "還原檔案 docs/a.txt 失敗：*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from an empty data folder, so that no index or copy of the row before is
    // left.
    fs::remove_all(data);
    SnapshotRecord record = testing::make_plain_version(data, kProfile, "v1", source);
    // Set for plain versions too, which lets as_engine turn the record into an engine version by
    // changing one field.
    record.kopia_root_oid = "k1";
    // Runs after the defaults are set and before the index is saved, so the request meets the
    // changed record. In the first row the stored id becomes "v2" while "v1" is still asked for.
    c.change(record);
    ASSERT_TRUE(save_snapshot_index(data, kProfile, {record}));
    // The kopia path of a row decides what the finder gives: none, a file that cannot be run, or
    // the program that fails.
    auto restored = restore_single_file({data, kProfile, "v1", c.relative_path, source.string(),
                                         c.mode, (temp / c.destination).string()},
                                        testing::kopia_at(c.kopia));
    ASSERT_FALSE(restored);
    testing::expect_error_text(restored.error(), c.error);
  }
}
}  // namespace
}  // namespace hk
