/*
 * Runs the restore commands against a real source tree and a stored version in a temporary
 * directory, then checks the returned result, the shell calls, the tray flag and the exact log
 * lines. The whole-version tests share a fixture with a recording shell; the single-file test
 * needs no shell and builds its own state.
 */
#include "commands/restore.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "status/reported_run.h"
#include "testing/recording_shell.h"
#include "testing/restore_fixtures.h"
#include "testing/tree.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::make_tree;
using testing::TempDir;

constexpr const char* kProfile = "prof-1";

// A profile "文件" with the plain-copy version "v1" of one file.
struct RestoreCommand : ::testing::Test {
  TempDir temp;
  fs::path source = temp / "src";
  // Members initialise in declaration order, so `temp` and `source` have to stand above this one.
  // The tree is written first because the stored version is made from it.
  std::unique_ptr<AppState> owned = [this] {
    make_tree(source, {file("a.txt", "alpha")});
    return testing::state_with_plain_version(temp / "data", kProfile, source);
  }();
  AppState& state = *owned;
  testing::RecordingShell shell;
};

TEST_F(RestoreCommand, LogsEmitsProgressAndSpinsTheTrayWhileItRuns) {
  auto restored =
      restore_snapshot(state, shell, kProfile, "v1", "new_folder", (temp / "out").string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(state.tray_animating->load());
  // The whole text is compared, so a missing or additional key fails too. Only the message is
  // taken from the result itself.
  EXPECT_EQ(dump_compact(Json(*restored)), R"({"ok":true,"restored_files":1,"destination":")" +
                                               (temp / "out").string() + R"(","message":")" +
                                               restored->message + R"("})");
  auto calls = shell.calls();
  // Two calls are expected for this one-file version, and the last reports completion: the 5 bytes
  // are the length of "alpha".
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].label, "operation-progress");
  EXPECT_EQ(dump_compact(calls[1].payload),
            R"({"phase":"restore","percent":100,"done_files":1,"total_files":1,"done_bytes":5,)"
            R"("total_bytes":5,"current_file":"a.txt","paused":false})");

  // A refused restore has to clear the tray flag as well, and its error comes back without the
  // prefix that the log line carries.
  auto refused = restore_snapshot(state, shell, kProfile, "v9", "overwrite", std::nullopt);
  EXPECT_EQ(refused.error(), "找不到指定的快照版本：v9");
  EXPECT_FALSE(state.tray_animating->load());
  // An unknown profile fails in copy_of_profile, before the start line is logged. That is why
  // three calls leave four log lines below.
  EXPECT_EQ(restore_snapshot(state, shell, "prof-none", "v1", "overwrite", std::nullopt).error(),
            "找不到設定檔：prof-none");

  std::vector<std::string> lines;
  for (const LogEntry& entry : get_logs(state)) lines.push_back(entry.level + " " + entry.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO 開始還原快照：「文件」版本 v1（模式：new_folder）",
                       "SUCCESS " + restored->message,
                       "INFO 開始還原快照：「文件」版本 v9（模式：overwrite）",
                       "ERROR 還原失敗：找不到指定的快照版本：v9",
                   }));
}

// The icon spins while any backup or restore runs, whoever started it: a restore that ends
// while a backup still runs leaves it spinning.
TEST_F(RestoreCommand, TheTrayKeepsSpinningForABackupThatStillRuns) {
  // Left empty until the backup's body has run, so a body that never ran cannot pass for a "false"
  // reading.
  std::optional<bool> spinning_after_restore;
  RunSteps<int> backup{
      .start_line = "a backup of another profile",
      .spin_tray = true,
      .failure_line = [](const std::string& error) { return error; },
      .on_success = [](const int&, StatusFacts&) { return std::string("done"); },
  };
  // The restore starts and ends inside the backup's body, so the flag is read after the inner run
  // has finished and while the outer one is still active.
  auto backed_up = reported_run(state, shell, std::move(backup), [&](const ProgressSink&) {
    auto restored =
        restore_snapshot(state, shell, kProfile, "v1", "new_folder", (temp / "out").string());
    EXPECT_TRUE(restored) << restored.error();
    spinning_after_restore = state.tray_animating->load();
    return Result<int>(0);
  });
  ASSERT_TRUE(backed_up);
  EXPECT_EQ(spinning_after_restore, true);
  // With the outer run over as well, nothing holds the icon spinning.
  EXPECT_FALSE(state.tray_animating->load());
}

TEST(SingleFileCommand, LogsStartAndOutcome) {
  TempDir temp;
  fs::path source = temp / "src";
  make_tree(source, {file("a.txt", "alpha")});
  auto owned = testing::state_with_plain_version(temp / "data", kProfile, source);
  AppState& state = *owned;

  // The `{}` is an empty custom destination, so the file goes back into the source folder, as the
  // success line below shows.
  auto restored = restore_single_file_command(state, kProfile, "v1", "a.txt", "overwrite", {});
  ASSERT_TRUE(restored) << restored.error();
  auto missing = restore_single_file_command(state, kProfile, "v1", "b.txt", "overwrite", {});
  EXPECT_EQ(missing.error(), "快照中找不到該檔案：b.txt");
  EXPECT_EQ(restore_single_file_command(state, "prof-none", "v1", "a.txt", "overwrite", {}).error(),
            "找不到設定檔：prof-none");
  std::vector<std::string> lines;
  for (const LogEntry& entry : get_logs(state)) lines.push_back(entry.level + " " + entry.message);
  // The call with the unknown profile adds no line, so only the first two calls appear, each with
  // a start and an outcome.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO 開始還原單一檔案：「a.txt」（版本 v1，模式：overwrite）",
                       "SUCCESS 已還原單一檔案「a.txt」至 " + (source / "a.txt").string(),
                       "INFO 開始還原單一檔案：「b.txt」（版本 v1，模式：overwrite）",
                       "ERROR 單檔還原失敗：快照中找不到該檔案：b.txt",
                   }));
}

}  // namespace
}  // namespace hk
