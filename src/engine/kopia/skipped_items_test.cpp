/*
 * Checks how the Kopia engine's text output becomes results. The JSON of a snapshot run is parsed
 * into skipped items and repairs, the skipped items are taken out of the scanned file list, and
 * both kinds are worded as log lines; the summary of a restore yields a file count. Most tests
 * call one of these functions directly on literal input. The last one drives make_kopia_version
 * against a recording program, so the same steps are seen working together in one version record.
 */
#include <gtest/gtest.h>

#include "engine/kopia/commands.h"
#include "engine/kopia/kopia_engine.h"
#include "testing/recording_program.h"
#include "testing/temp_dir.h"
#include "testing/tree.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Touches no disk: the full path and the entry share one relative path, and the size is whatever
// the test claims.
ScannedFile scanned_file(const fs::path& source, const std::string& relative,
                         std::uint64_t size) {
  return ScannedFile{source / relative, SnapshotFileEntry{relative, size, "-"}};
}

// Keeps the order of `files`, so a comparison with a list also checks that dropping items does not
// reorder the rest.
std::vector<std::string> names_of(const std::vector<ScannedFile>& files) {
  std::vector<std::string> names;
  for (const ScannedFile& file : files) names.push_back(file.entry.relative_path);
  return names;
}

TEST(KopiaSkipped, ParsesSkippedAndRepairsAndDecodesExactNames) {
  // Five entries go in and two come out. The one without a type, the one whose pathB64 does not
  // decode and the bare number 7 are each left out without failing the whole parse.
  auto parsed = parse_snapshot_output(
      R"({"id":"s1","rootEntry":{"obj":"k1"},)"
      R"("skipped":[{"path":"a/locked.txt","type":"file","error":"Permission denied"},)"
      R"({"path":"bad\ufffd.txt","pathB64":"YmFk/y50eHQ=","type":"file"},)"
      R"({"path":"no-type"},{"path":"x","pathB64":"not base64!","type":"file"},7],)"
      R"("repairs":[{"blob":"p12","problem":"missing","chunks":4,"storedAgain":3}]})");
  ASSERT_EQ(parsed.skipped.size(), 2u);
  EXPECT_EQ(parsed.skipped[0], (KopiaSkippedItem{"a/locked.txt", "a/locked.txt", "file",
                                                 "Permission denied"}));
  // When pathB64 is present it supplies path_bytes, because JSON text cannot carry the byte 0xFF
  // and "path" holds U+FFFD in its place.
  EXPECT_EQ(parsed.skipped[1].path_bytes, std::string("bad\xff.txt"));
  // A missing "error" stays distinct from an empty message.
  EXPECT_EQ(parsed.skipped[1].error, std::nullopt);
  EXPECT_EQ(parsed.repairs, (std::vector<KopiaRepair>{{"p12", "missing", 4, 3}}));

  // Output with neither array is still a valid snapshot result and gives two empty lists.
  auto older = parse_snapshot_output(R"({"id":"s1","rootEntry":{"obj":"k1"}})");
  EXPECT_TRUE(older.skipped.empty());
  EXPECT_TRUE(older.repairs.empty());
}

// Each kind of skipped item takes out exactly its own files: a file by its exact bytes, a
// directory its whole tree but not a sibling that shares its name as a prefix.
TEST(KopiaSkipped, DropsWhatTheEngineDidNotStore) {
  const fs::path source = "/src";
  // In each item the second string is the exact byte name, the one used for matching. In the lossy
  // case it holds the three bytes of U+FFFD, which differ from the single 0xFF of the scanned
  // file, so nothing is dropped.
  struct Case {
    const char* name;
    std::vector<KopiaSkippedItem> skipped;
    std::vector<std::string> kept;
    // Files, then bytes, of what was removed: skipping "docs" gives {1, 30} for docs/x.txt, while
    // docs2/y.txt with its 40 bytes stays.
    SkippedShare dropped;
  } cases[] = {
      {"nothing skipped", {}, {"a.txt", "bad\xff.txt", "docs/x.txt", "docs2/y.txt"}, {0, 0}},
      {"a file", {{"a.txt", "a.txt", "file", "Permission denied"}},
       {"bad\xff.txt", "docs/x.txt", "docs2/y.txt"}, {1, 10}},
      {"a directory", {{"docs", "docs", "directory", "Permission denied"}},
       {"a.txt", "bad\xff.txt", "docs2/y.txt"}, {1, 30}},
      {"a name by its bytes", {{"bad\xef\xbf\xbd.txt", "bad\xff.txt", "file", std::nullopt}},
       {"a.txt", "docs/x.txt", "docs2/y.txt"}, {1, 20}},
      {"a lossy name never matches", {{"bad\xef\xbf\xbd.txt", "bad\xef\xbf\xbd.txt", "file", {}}},
       {"a.txt", "bad\xff.txt", "docs/x.txt", "docs2/y.txt"}, {0, 0}},
      {"a fifo not listed", {{"pipe", "pipe", "fifo", std::nullopt}},
       {"a.txt", "bad\xff.txt", "docs/x.txt", "docs2/y.txt"}, {0, 0}},
  };
  for (const Case& c : cases) {
    // All cases share the expectations below, so a failure needs the case name to be traced.
    SCOPED_TRACE(c.name);
    // Rebuilt for each case because drop_skipped_files edits the vector in place.
    std::vector<ScannedFile> files = {
        scanned_file(source, "a.txt", 10), scanned_file(source, "bad\xff.txt", 20),
        scanned_file(source, "docs/x.txt", 30), scanned_file(source, "docs2/y.txt", 40)};
    SkippedShare dropped = drop_skipped_files(files, source, c.skipped);
    EXPECT_EQ(names_of(files), c.kept);
    EXPECT_EQ(dropped.files, c.dropped.files);
    EXPECT_EQ(dropped.bytes, c.dropped.bytes);
  }
}

TEST(KopiaSkipped, LogNamesTheFirstThreeThenACount) {
  EXPECT_TRUE(skipped_log_lines({}).empty());
  std::vector<KopiaSkippedItem> items = {{"a", "a", "file", "Permission denied"},
                                         {"b", "b", "fifo", std::nullopt}};
  // The reason in parentheses appears only for an item that has one, so "b" stands alone.
  EXPECT_EQ(skipped_log_lines(items),
            (std::vector<std::string>{"備份略過 2 個無法讀取的項目：「a」（Permission denied）、「b」"}));
  items.push_back({"c", "c", "socket", std::nullopt});
  items.push_back({"d", "d", "socket", std::nullopt});
  items.push_back({"e", "e", "socket", std::nullopt});
  // Of the five items three are named, and the line ends with the remaining 5 - 3 = 2; the leading
  // number still counts them all.
  EXPECT_EQ(skipped_log_lines(items),
            (std::vector<std::string>{
                "備份略過 5 個無法讀取的項目：「a」（Permission denied）、「b」、「c」 及另外 2 個"}));
}

TEST(KopiaRepairs, EachRepairIsNamedAndALossSuggestsAVerification) {
  EXPECT_TRUE(repair_log_lines({}).empty());
  const std::string healed = "備份倉庫已自動修復：區塊檔 p1（missing），4 個資料區塊中已重新存入 4 個";
  EXPECT_EQ(repair_log_lines({{"p1", "missing", 4, 4}}), std::vector<std::string>{healed});
  // p2 got back only 1 of its 3 chunks, which adds one closing line of advice after the repairs.
  // With p1 alone, 4 of 4, that line is absent.
  EXPECT_EQ(repair_log_lines({{"p1", "missing", 4, 4}, {"p2", "truncated", 3, 1}}),
            (std::vector<std::string>{
                healed, "備份倉庫已自動修復：區塊檔 p2（truncated），3 個資料區塊中已重新存入 1 個",
                "部分資料無法重新存入，較舊的版本可能已不完整，建議執行版本驗證"}));
}

TEST(KopiaRestore, CountsTheFilesTheEngineSaysArrived) {
  // The expected 2 is the number right after "Restored", not the hard link or directory counts
  // further on.
  EXPECT_EQ(parse_restored_files("Warning: x\nRestored 2 files (1 of them hard links), 1 "
                                 "directories and 0 symbolic links (5 bytes).\n"),
            2u);
  EXPECT_EQ(parse_restored_files("Restored 1 file"), 1u);
  // "Restored" in the middle of a line does not count. No usable line gives nullopt, which callers
  // can tell apart from a count of zero.
  EXPECT_EQ(parse_restored_files("Warning: Restored 9 files\nno count\n"), std::nullopt);
  EXPECT_EQ(parse_restored_files(""), std::nullopt);
}

// Through the run: the record counts and lists only what the engine stored, and the note and
// warnings say what was left out.
TEST(KopiaSkipped, TheVersionRecordHoldsOnlyWhatWasStored) {
  TempDir temp;
  fs::path data = temp / "data", source = temp / "src", target = temp / "target";
  // Only the destination folder is made here; the source needs no files because the scan result is
  // handed in below.
  fs::create_directories(target);
  testing::RecordingProgram engine(temp / "kopia");
  // The answer reports one skipped directory, under which the scan below lists two files.
  engine.answer("snapshot-create", 0,
                R"({"id":"s1","rootEntry":{"obj":"k1"},)"
                R"("skipped":[{"path":"locked","type":"directory","error":"Permission denied"}],)"
                R"("repairs":[]})");
  SnapshotRequest request{.data_dir = data, .profile_id = "P", .source_path = source.string(),
                          .target_type = "local", .target_path = target.string()};
  OperationControl control;
  ProgressSink sink = [](ProgressEvent) {};
  VersionName name{Clock::now(), "snap-1", "2026-01-01T00:00:00+00:00"};
  // These totals still include the locked files: 10 + 20 + 30 = 60. The record must come out with
  // 60 - 50 = 10 bytes and one file.
  ScanTotals totals{.files = 3, .bytes = 60};
  std::vector<ScannedFile> scanned = {scanned_file(source, "a.txt", 10),
                                      scanned_file(source, "locked/b.txt", 20),
                                      scanned_file(source, "locked/c/d.txt", 30)};
  std::vector<ScannedItem> items;
  std::vector<std::string> skipped;
  auto run = make_kopia_version(
      EngineInput{request, control, sink, name, totals, scanned, items, skipped, engine.path()});
  // Has to stop the test on failure, since the lines below dereference `run`.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->record.file_count, 1u);
  EXPECT_EQ(run->record.total_bytes, 10u);
  ASSERT_EQ(run->record.files.size(), 1u);
  EXPECT_EQ(run->record.files[0].relative_path, "a.txt");
  // Counts skipped items, not files: the one locked directory gives 1 although two files were
  // under it.
  EXPECT_EQ(run->unreadable, 1u);
  EXPECT_EQ(run->warnings, (std::vector<std::string>{
                               "備份略過 1 個無法讀取的項目：「locked」（Permission denied）"}));
}

}  // namespace
}  // namespace hk
