/*
 * Checks the ids, titles and bodies of the notifications in both languages, first by calling the
 * builders directly, then through the language command and a recording shell. The second route
 * shows that the stored language really reaches the text that is sent.
 */
#include "status/notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/recording_shell.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

TEST(Notices, TextsFollowTheInterfaceLanguage) {
  // The braces in the name look like a placeholder, so the titles below also prove that values are
  // not parsed as patterns.
  BackupProfile profile{.id = "prof-7", .name = "相片 {x}", .target_path = "/media/amy/Backup"};
  Notification failed = backup_failed_notice(InterfaceLanguage::chinese, profile, "磁碟已滿");
  EXPECT_EQ(failed.id, "backup-failed-prof-7");
  EXPECT_EQ(failed.title, "「相片 {x}」的排程備份失敗");
  EXPECT_EQ(failed.body, "磁碟已滿");
  EXPECT_EQ(backup_failed_notice(InterfaceLanguage::english, profile, "磁碟已滿").title,
            "Scheduled backup of \"相片 {x}\" failed");

  Notification away = lapse_notice(InterfaceLanguage::english, profile, 9, true);
  EXPECT_EQ(away.id, "lapse-prof-7");
  EXPECT_EQ(away.title, "\"相片 {x}\" has gone 9 days without a successful backup");
  EXPECT_EQ(away.body,
            "Its destination /media/amy/Backup cannot be reached; Harborkeep backs up as soon as "
            "it is back.");
  Notification stuck = lapse_notice(InterfaceLanguage::chinese, profile, 8, false);
  EXPECT_EQ(stuck.title, "「相片 {x}」已超過 8 天未成功備份");
  EXPECT_EQ(stuck.body, "請確認目的地並手動備份一次。");

  EXPECT_EQ(
      verification_failed_notice(InterfaceLanguage::chinese, profile, "2 個檔案內容不符").title,
      "「相片 {x}」的版本驗證發現問題");
}

// The rows run in order on one state, so each also tests the switch from the row before: "EN"
// takes the texts from English back to Chinese, and the next "en" returns them to English.
TEST(Notices, TheLanguageCommandKeepsEnglishOrChinese) {
  testing::TempDir tmp;
  AppState state(tmp.path(), {});
  testing::RecordingShell shell;
  BackupProfile profile{.id = "prof-1", .name = "相片"};
  struct Case {
    const char* sent;
    const char* answer;
    const char* title;
  } cases[] = {
      {"en", "en", "Verifying the backups of \"相片\" found a problem"},
      {"zh-Hant", "zh-Hant", "「相片」的版本驗證發現問題"},
      {"EN", "zh-Hant", "「相片」的版本驗證發現問題"},
      {"en", "en", "Verifying the backups of \"相片\" found a problem"},
      {"", "zh-Hant", "「相片」的版本驗證發現問題"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_interface_language(state, c.sent), c.answer);
    announce_verification_failed(shell, state, profile, "index.json 無法讀取");
    // Calls pile up over the rows, so the last one belongs to the current row. Its label carries
    // the notification's id.
    std::vector<testing::ShellCall> calls = shell.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().call, "notify");
    EXPECT_EQ(calls.back().label, "verification-failed-prof-1");
    EXPECT_EQ(calls.back().payload["title"], c.title) << c.sent;
    EXPECT_EQ(calls.back().payload["body"], "index.json 無法讀取");
  }
}

}  // namespace
}  // namespace hk
