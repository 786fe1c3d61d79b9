#include "status/notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/recording_shell.h"
#include "testing/temp_dir.h"
#include "testing/time_point.h"

namespace hk {
namespace {

using namespace std::chrono_literals;
using testing::at;

TEST(AwayFor, CountsFromTheLastMomentTheDestinationIsKnownReachable) {
  const Clock::time_point now = at("2026-03-10T12:00:00+08:00");
  struct Case {
    const char* what;
    std::string created_at;
    std::optional<std::string> last_snapshot_at;
    std::optional<Clock::time_point> seen;
    std::optional<Clock::duration> away;
  } cases[] = {
      {"since the last version", "2026-01-01T00:00:00+08:00", "2026-03-01T12:00:00+08:00",
       std::nullopt, 9 * 24h},
      {"a look of this process is later", "2026-01-01T00:00:00+08:00", "2026-03-01T12:00:00+08:00",
       at("2026-03-09T12:00:00+08:00"), 24h},
      {"the last version is later than the look", "2026-01-01T00:00:00+08:00",
       "2026-03-10T11:00:00+08:00", at("2026-03-09T12:00:00+08:00"), 1h},
      {"never backed up: since its creation", "2026-03-02T12:00:00+08:00", std::nullopt,
       std::nullopt, 8 * 24h},
      {"another offset", "2026-03-02T04:00:00Z", std::nullopt, std::nullopt, 8 * 24h},
      {"unreadable dates, no look: unknown", "", "昨天", std::nullopt, std::nullopt},
      {"unreadable dates, a look", "", "昨天", at("2026-03-10T11:59:00+08:00"), 1min},
      {"a date before 1970 counts for nothing", "1969-12-31T00:00:00Z", std::nullopt, std::nullopt,
       std::nullopt},
      {"a date in the future: not away yet", "2026-01-01T00:00:00+08:00",
       "2027-01-01T00:00:00+08:00", std::nullopt, 0s},
      {"beyond the clock's range: creation counts", "2026-01-01T00:00:00+08:00",
       "9999-12-31T23:59:59Z", std::nullopt, now - at("2026-01-01T00:00:00+08:00")},
  };
  for (const Case& c : cases) {
    BackupProfile profile{
        .id = "prof-1", .created_at = c.created_at, .last_snapshot_at = c.last_snapshot_at};
    EXPECT_EQ(away_for(profile, c.seen, now), c.away) << c.what;
  }
}

TEST(Notices, TextsFollowTheInterfaceLanguage) {
  BackupProfile profile{.id = "prof-7", .name = "相片 {x}", .target_path = "/media/amy/Backup"};
  Notification failed = backup_failed_notice(InterfaceLanguage::chinese, profile, "磁碟已滿");
  EXPECT_EQ(failed.id, "backup-failed-prof-7");
  EXPECT_EQ(failed.title, "「相片 {x}」的排程備份失敗");
  EXPECT_EQ(failed.body, "磁碟已滿");
  EXPECT_EQ(backup_failed_notice(InterfaceLanguage::english, profile, "磁碟已滿").title,
            "Scheduled backup of \"相片 {x}\" failed");

  Notification away = destination_away_notice(InterfaceLanguage::english, profile, 8 * 24h + 5h);
  EXPECT_EQ(away.id, "destination-away-prof-7");
  EXPECT_EQ(away.title, "The destination of \"相片 {x}\" has been away for over a week");
  EXPECT_EQ(away.body,
            "/media/amy/Backup has not been reachable for 8 days, and nothing has been backed up "
            "since. Harborkeep backs up as soon as it is back.");
  EXPECT_EQ(
      destination_away_notice(InterfaceLanguage::chinese, profile, 8 * 24h).body,
      "/media/amy/Backup 已有 8 天無法連接，這段期間沒有新的備份。目的地回來後會立即自動補備份。");

  EXPECT_EQ(damage_found_notice(InterfaceLanguage::chinese, profile, "2 個檔案內容不符").title,
            "「相片 {x}」的備份驗證發現損壞");
}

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
      {"en", "en", "Verification found damage in the backups of \"相片\""},
      {"zh-Hant", "zh-Hant", "「相片」的備份驗證發現損壞"},
      {"EN", "zh-Hant", "「相片」的備份驗證發現損壞"},
      {"en", "en", "Verification found damage in the backups of \"相片\""},
      {"", "zh-Hant", "「相片」的備份驗證發現損壞"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_interface_language(state, c.sent), c.answer);
    announce_damage_found(shell, state, profile, "index.json 無法讀取");
    std::vector<testing::ShellCall> calls = shell.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().call, "notify");
    EXPECT_EQ(calls.back().label, "damage-found-prof-1");
    EXPECT_EQ(calls.back().payload["title"], c.title) << c.sent;
    EXPECT_EQ(calls.back().payload["body"], "index.json 無法讀取");
  }
}

}  // namespace
}  // namespace hk
