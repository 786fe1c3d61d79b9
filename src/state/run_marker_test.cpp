/*
 * Follows the marker file through its life: written at start, rewritten as backups come and go,
 * removed at a clean exit, and reported by the next start when left behind. Leftovers are imitated
 * by writing files under chosen process ids: this process's own, which begin_run() takes for a
 * former process's, that of a child already gone, and that of the parent, which still runs. The
 * tests end their runs themselves because the registrations are global to the process.
 */
#include "state/run_marker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/json.h"
#include "support/time.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Spells the prefix out instead of using the constant, so that a changed file name is noticed
// here.
fs::path own_marker(const fs::path& data_dir) {
  return data_dir / fmt::format("running-{}.json", static_cast<long long>(::getpid()));
}

// Reads the file anew at each call, so the checks see what a later start would find on disk.
Json backups_in(const fs::path& marker) {
  return parse_json_strict(read_text(marker)).value().at("backups");
}

TEST(RunMarker, CleanRunLeavesNothingAndTheNextStartReportsNothing) {
  TempDir data;
  EXPECT_EQ(begin_run(data.path()), std::vector<std::string>{});
  fs::path marker = own_marker(data.path());
  Json written = parse_json_strict(read_text(marker)).value();
  EXPECT_EQ(written.at("pid"), static_cast<long long>(::getpid()));
  EXPECT_TRUE(written.at("started_at").is_string());
  EXPECT_EQ(written.at("backups"), Json::array());
  {
    // The inner scope ends the backup before the run, after which the list must be empty again.
    MarkedBackup backup(data.path(), "p1", "照片");
    EXPECT_EQ(backups_in(marker), Json::parse(R"([{"profile_id":"p1","name":"照片"}])"));
  }
  EXPECT_EQ(backups_in(marker), Json::array());
  end_run(data.path());
  EXPECT_FALSE(fs::exists(marker));
  // A marker left under this process's own id would be reported here, so an empty result confirms
  // the clean exit.
  EXPECT_EQ(begin_run(data.path()), std::vector<std::string>{});
  end_run(data.path());
}

TEST(RunMarker, MarkedBackupsComeAndGoInAnyOrder) {
  TempDir data;
  begin_run(data.path());
  fs::path marker = own_marker(data.path());
  auto first = std::make_unique<MarkedBackup>(data.path(), "p1", "照片");
  auto second = std::make_unique<MarkedBackup>(data.path(), "p2", "文件");
  // Marks the same profile as the first one while that is still marked, so only the tokens can
  // tell the two apart.
  auto same_profile = std::make_unique<MarkedBackup>(data.path(), "p1", "照片");
  EXPECT_EQ(backups_in(marker).size(), 3u);
  // Removal by profile id would take both p1 entries. The later one must stay, behind p2, in the
  // order of starting.
  first.reset();
  EXPECT_EQ(backups_in(marker), Json::parse(R"([{"profile_id":"p2","name":"文件"},
                                                {"profile_id":"p1","name":"照片"}])"));
  second.reset();
  same_profile.reset();
  EXPECT_EQ(backups_in(marker), Json::array());
  end_run(data.path());
}

TEST(RunMarker, NothingIsMarkedWithoutARunAndAfterItsEnd) {
  TempDir data;
  { MarkedBackup backup(data.path(), "p1", "照片"); }
  // Without begin_run() neither the constructor nor the destructor may create a file.
  EXPECT_TRUE(fs::is_empty(data.path()));

  begin_run(data.path());
  auto backup = std::make_unique<MarkedBackup>(data.path(), "p1", "照片");
  end_run(data.path());  // a clean exit while a backup still runs
  // The destructor finds no run any more and must not bring the marker back.
  backup.reset();
  EXPECT_TRUE(fs::is_empty(data.path()));
}

// What a run that ended without its clean exit left, and the line the next start logs.
TEST(RunMarker, LeftMarkersBecomeOneLineEachAndAreRemoved) {
  // The braces in a line stand for the start time, which is filled in below; the last two cases
  // have none to show.
  static const struct {
    const char* what;
    const char* marker;
    const char* line;
  } cases[] = {
      {"no backup running", R"({"pid": 1, "started_at": "2026-03-04T05:06:07Z", "backups": []})",
       "上次執行未正常結束（{} 啟動），當時沒有進行中的備份"},
      {"one backup running",
       R"({"pid": 1, "started_at": "2026-03-04T05:06:07Z",
           "backups": [{"profile_id": "p1", "name": "照片"}]})",
       "上次執行未正常結束（{} 啟動），當時正在備份「照片」，該次備份未完成"},
      {"two backups running",
       R"({"pid": 1, "started_at": "2026-03-04T05:06:07Z", "backups": [
           {"profile_id": "p1", "name": "照片"}, {"profile_id": "p2", "name": "文件"}]})",
       "上次執行未正常結束（{} 啟動），當時正在備份「照片」、「文件」，該次備份未完成"},
      {"no start time", R"({"backups": [{"name": "照片"}]})",
       "上次執行未正常結束，當時正在備份「照片」，該次備份未完成"},
      {"cut short by the crash", R"({"pid": 1, "started_at": "2026-)",
       "上次執行未正常結束（無法讀取當時的執行紀錄）"},
  };
  auto started = parse_rfc3339("2026-03-04T05:06:07Z").value();
  // Formatted in local time like the logged line, so the expectation holds in any time zone.
  std::string when = format_local(Clock::time_point(started.seconds), "%Y-%m-%d %H:%M:%S");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    // This process's own id: a marker with it can only be a former process's.
    fs::path left = own_marker(data.path());
    write_text(left, c.marker);
    // The format string comes from the table, hence fmt::runtime; a line without braces ignores
    // the extra argument.
    EXPECT_EQ(begin_run(data.path()),
              std::vector<std::string>{fmt::format(fmt::runtime(c.line), when)});
    EXPECT_EQ(backups_in(left), Json::array());  // replaced by this run's own
    end_run(data.path());
    EXPECT_TRUE(fs::is_empty(data.path()));
  }
}

TEST(RunMarker, SeveralLeftMarkersAreReportedOldestFirst) {
  TempDir data;
  // A child that has exited and been waited for leaves an id without a process. Without waitpid()
  // it would stay a zombie, which kill(pid, 0) still finds.
  pid_t gone = ::fork();
  // _exit() keeps the child from running the test program's exit handlers and flushing its copied
  // buffers.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  write_text(data / fmt::format("running-{}.json", static_cast<long long>(gone)),
             R"({"started_at": "2026-03-04T05:06:07Z", "backups": [{"name": "新"}]})");
  // Started one day before the child's marker, so it must come first whatever the ids or the
  // directory order.
  write_text(own_marker(data.path()),
             R"({"started_at": "2026-03-03T05:06:07Z", "backups": [{"name": "舊"}]})");
  auto lines = begin_run(data.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("「舊」，該次備份未完成")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("「新」，該次備份未完成")) << lines[1];
  end_run(data.path());
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST(RunMarker, AnotherRunningInstancesMarkerIsLeftAlone) {
  TempDir data;
  // The parent is alive during the test and plays the other instance. The "pid" of 1 inside the
  // file has no effect, because the id is taken from the file name.
  fs::path other = data / fmt::format("running-{}.json", static_cast<long long>(::getppid()));
  write_text(other, R"({"pid": 1, "started_at": "2026-03-04T05:06:07Z", "backups": []})");
  write_text(data / "running-notes.json", "{}");  // not a marker
  EXPECT_EQ(begin_run(data.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(data / "running-notes.json"));
  // Removes this run's marker only; the parent's must still be there afterwards.
  end_run(data.path());
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace hk
