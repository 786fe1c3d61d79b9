/*
 * Builds the desktop notifications from pairs of Chinese and English patterns filled with a
 * profile's values. The builders take the language as an argument and touch no shared state.
 * Sending a verification failure reads the language from the state at that moment, so the language
 * command affects later notices and leaves those already sent as they were.
 */
#include "status/notices.h"

#include <fmt/format.h>

namespace hk {

namespace {

struct TextPair {
  std::string_view zh;
  std::string_view en;
};

constexpr TextPair kBackupFailedTitle{"「{name}」的排程備份失敗",
                                      "Scheduled backup of \"{name}\" failed"};
constexpr TextPair kLapseTitle{"「{name}」已超過 {days} 天未成功備份",
                               "\"{name}\" has gone {days} days without a successful backup"};
constexpr TextPair kLapseAwayBody{
    "目的地 {target} 目前無法連接；接上磁碟或恢復網路位置後會立即自動補備份。",
    "Its destination {target} cannot be reached; Harborkeep backs up as soon as it is back."};
constexpr TextPair kLapseBody{"請確認目的地並手動備份一次。",
                              "Check the destination and back up once by hand."};
constexpr TextPair kVerificationTitle{"「{name}」的版本驗證發現問題",
                                      "Verifying the backups of \"{name}\" found a problem"};

// The values are arguments, never part of the pattern, so braces in a name come out as they
// are.
std::string fill(const TextPair& pair, InterfaceLanguage language, const BackupProfile& profile,
                 std::int64_t days = 0) {
  std::string_view pattern = language == InterfaceLanguage::english ? pair.en : pair.zh;
  // All patterns get the same arguments and ignore those they do not name. The default of 0 days
  // therefore goes unseen: kLapseTitle is the one pattern with {days}, and lapse_notice passes the
  // real count for it.
  return fmt::format(fmt::runtime(pattern), fmt::arg("name", profile.name),
                     fmt::arg("target", profile.target_path), fmt::arg("days", days));
}

}  // namespace

Notification backup_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                  std::string_view error) {
  // The id joins the kind of notice and the profile, as in "backup-failed-prof-7", so repeats for
  // one profile share an id. The error bypasses fill: its braces are not parsed, and it keeps its
  // own language under a title in either one.
  return {.id = "backup-failed-" + profile.id,
          .title = fill(kBackupFailedTitle, language, profile),
          .body = std::string(error)};
}

Notification lapse_notice(InterfaceLanguage language, const BackupProfile& profile,
                          std::int64_t days, bool destination_away) {
  // Both cases share the id and the title; only the advice in the body depends on whether the
  // destination can be reached.
  return {.id = "lapse-" + profile.id,
          .title = fill(kLapseTitle, language, profile, days),
          .body = fill(destination_away ? kLapseAwayBody : kLapseBody, language, profile)};
}

Notification verification_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                        std::string_view detail) {
  return {.id = "verification-failed-" + profile.id,
          .title = fill(kVerificationTitle, language, profile),
          .body = std::string(detail)};
}

void announce_verification_failed(Shell& shell, const AppState& state, const BackupProfile& profile,
                                  std::string_view detail) {
  shell.notify(verification_failed_notice(state.interface_language.load(), profile, detail));
}

std::string set_interface_language(AppState& state, const std::string& language) {
  // The match is exact, so "EN" and an empty string both select Chinese.
  const bool english = language == "en";
  state.interface_language.store(english ? InterfaceLanguage::english : InterfaceLanguage::chinese);
  return english ? "en" : "zh-Hant";
}

}  // namespace hk
