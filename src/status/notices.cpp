#include "status/notices.h"

#include <algorithm>

#include <fmt/format.h>

namespace hk {

namespace {

struct TextPair {
  std::string_view zh;
  std::string_view en;
};

constexpr TextPair kBackupFailedTitle{"「{name}」的排程備份失敗",
                                      "Scheduled backup of \"{name}\" failed"};
constexpr TextPair kAwayTitle{"「{name}」的備份目的地已超過一週未連接",
                              "The destination of \"{name}\" has been away for over a week"};
constexpr TextPair kAwayBody{
    "{target} 已有 {days} 天無法連接，這段期間沒有新的備份。目的地回來後會立即自動補備份。",
    "{target} has not been reachable for {days} days, and nothing has been backed up since. "
    "Harborkeep backs up as soon as it is back."};
constexpr TextPair kDamageTitle{"「{name}」的備份驗證發現損壞",
                                "Verification found damage in the backups of \"{name}\""};

// The values are arguments, never part of the pattern, so braces in a name come out as they
// are.
std::string fill(const TextPair& pair, InterfaceLanguage language, const BackupProfile& profile,
                 std::uint64_t days = 0) {
  std::string_view pattern = language == InterfaceLanguage::english ? pair.en : pair.zh;
  return fmt::format(fmt::runtime(pattern), fmt::arg("name", profile.name),
                     fmt::arg("target", profile.target_path), fmt::arg("days", days));
}

std::optional<Clock::time_point> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<ParsedTime> parsed = parse_rfc3339(*text);
  // Dates before 1970 or beyond the clock's range are no reading of this machine's clock.
  if (!parsed || parsed->seconds.time_since_epoch().count() < 0 ||
      parsed->seconds > std::chrono::floor<std::chrono::seconds>(Clock::time_point::max()))
    return std::nullopt;
  return Clock::time_point(parsed->seconds);
}

}  // namespace

std::optional<Clock::duration> away_for(const BackupProfile& profile,
                                        std::optional<Clock::time_point> seen_reachable,
                                        Clock::time_point now) {
  std::optional<Clock::time_point> since = seen_reachable;
  for (const auto& known : {time_of(profile.last_snapshot_at), time_of(profile.created_at)})
    if (known && (!since || *known > *since)) since = known;
  if (!since) return std::nullopt;
  return std::max(Clock::duration::zero(), now - *since);
}

Notification backup_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                  std::string_view error) {
  return {.id = "backup-failed-" + profile.id,
          .title = fill(kBackupFailedTitle, language, profile),
          .body = std::string(error)};
}

Notification destination_away_notice(InterfaceLanguage language, const BackupProfile& profile,
                                     Clock::duration away) {
  const auto days = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::days>(away).count()));
  return {.id = "destination-away-" + profile.id,
          .title = fill(kAwayTitle, language, profile),
          .body = fill(kAwayBody, language, profile, days)};
}

Notification damage_found_notice(InterfaceLanguage language, const BackupProfile& profile,
                                 std::string_view detail) {
  return {.id = "damage-found-" + profile.id,
          .title = fill(kDamageTitle, language, profile),
          .body = std::string(detail)};
}

void announce_damage_found(Shell& shell, const AppState& state, const BackupProfile& profile,
                           std::string_view detail) {
  shell.notify(damage_found_notice(state.interface_language.load(), profile, detail));
}

std::string set_interface_language(AppState& state, const std::string& language) {
  const bool english = language == "en";
  state.interface_language.store(english ? InterfaceLanguage::english : InterfaceLanguage::chinese);
  return english ? "en" : "zh-Hant";
}

}  // namespace hk
