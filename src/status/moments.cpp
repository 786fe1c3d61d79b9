/*
 * Turns a moment of a backup and its facts into tray texts and an optional notch update by filling
 * the patterns of one constant table. The tray side and the notch side look up the same row
 * independently, and announce_status applies both, tray first. No state is kept between calls, so
 * a change of wording belongs in the table alone, while a new placeholder also needs an argument
 * in fill.
 */
#include "status/moments.h"

#include <array>

#include <fmt/format.h>

#include "status/tray.h"

namespace hk {

namespace {

// How a row sets the payload's percent: none leaves it empty, zero and full give 0 and 100
// whatever the facts say, and reported copies facts.percent.
enum class Percent { none, zero, reported, full };

// The views point at string literals, so a row owns no text. In tray_title, nullopt yields no
// title at all, which is not the same as an empty title.
struct MomentRow {
  StatusMoment moment;
  std::optional<std::string_view> tray_title;
  std::string_view tray_tooltip;
  // The notch update; an empty status means the moment sends none.
  bool background;
  std::string_view status;
  std::string_view notch_title;
  std::string_view notch_subtitle;
  Percent percent;
};

// Shared by several rows, so the tray reads the same at start-up, after a failed manual backup and
// after the delayed hide.
constexpr std::string_view kIdleTooltip = "Harborkeep · 自動保護中";

// Placeholders: {name} {percent} {current_file} {files} {kind} {error}.
constexpr std::array kMoments = {
    MomentRow{StatusMoment::created, std::nullopt, kIdleTooltip, false, "", "", "", Percent::none},
    MomentRow{StatusMoment::manual_started, "0%", "Harborkeep · 正在備份「{name}」", false,
              "working", "正在備份 {name}", "準備掃描檔案...", Percent::zero},
    MomentRow{StatusMoment::manual_running, "{percent}%", "Harborkeep · {name} ({percent}%)", false,
              "working", "正在備份 {name}", "{current_file}", Percent::reported},
    MomentRow{StatusMoment::manual_paused, "暫停", "Harborkeep · {name} ({percent}%)", false,
              "paused", "已暫停 {name}", "{current_file}", Percent::reported},
    MomentRow{StatusMoment::manual_succeeded, "✓", "Harborkeep · 「{name}」備份完成", false, "done",
              "{name} 備份完成", "已保護 {files} 個檔案", Percent::full},
    MomentRow{StatusMoment::manual_failed, std::nullopt, kIdleTooltip, false, "error",
              "{name} 備份中止", "{error}", Percent::none},
    MomentRow{StatusMoment::scheduled_started, "備份中", "Harborkeep · 正在{kind}「{name}」", true,
              "working", "{kind}：{name}", "背景保護進行中", Percent::none},
    MomentRow{StatusMoment::scheduled_succeeded, std::nullopt, "Harborkeep · 上次備份完成：{name}",
              true, "done", "{name} 備份完成", "已保護 {files} 個檔案", Percent::full},
    MomentRow{StatusMoment::scheduled_failed, "!", "Harborkeep · 備份異常：{error}", true, "error",
              "{name} 備份需要留意", "{error}", Percent::none},
    MomentRow{StatusMoment::notch_hidden, std::nullopt, kIdleTooltip, false, "", "", "",
              Percent::none},
    MomentRow{StatusMoment::verification_failed, "!", "Harborkeep · 版本驗證發現問題：{error}",
              true, "error", "{name} 版本驗證發現問題", "{error}", Percent::none},
};

// Searches by the moment field, so the order of the rows need not follow the enum. The reference
// stays valid because the table has static storage.
const MomentRow& row_of(StatusMoment moment) {
  for (const MomentRow& row : kMoments)
    if (row.moment == moment) return row;
  return kMoments.front();  // unreachable: every moment has a row (checked by the tests)
}

// The facts are arguments, never part of the pattern, so braces in a name or an error text
// come out as they are.
std::string fill(std::string_view pattern, const StatusFacts& f) {
  // fmt::runtime defers the check of the pattern to the call: a placeholder without an argument
  // here throws fmt::format_error once its moment is used, while arguments a pattern does not name
  // are ignored.
  return fmt::format(fmt::runtime(pattern), fmt::arg("name", f.name),
                     fmt::arg("percent", static_cast<unsigned>(f.percent)),
                     fmt::arg("current_file", f.current_file), fmt::arg("files", f.files),
                     fmt::arg("kind", f.kind), fmt::arg("error", f.error));
}

}  // namespace

TrayTexts tray_texts(StatusMoment moment, const StatusFacts& facts) {
  const MomentRow& row = row_of(moment);
  TrayTexts texts{std::nullopt, fill(row.tray_tooltip, facts)};
  if (row.tray_title) texts.title = fill(*row.tray_title, facts);
  return texts;
}

std::optional<NotchUpdate> notch_update(StatusMoment moment, const StatusFacts& facts) {
  const MomentRow& row = row_of(moment);
  if (row.status.empty()) return std::nullopt;
  // The status is copied unfilled because notch_shows and emit_notch compare it with exact words.
  NotchPayload payload{std::string(row.status), fill(row.notch_title, facts),
                       fill(row.notch_subtitle, facts), std::nullopt};
  switch (row.percent) {
    case Percent::none:
      break;
    case Percent::zero:
      payload.percent = 0;
      break;
    case Percent::reported:
      payload.percent = facts.percent;
      break;
    case Percent::full:
      payload.percent = 100;
      break;
  }
  return NotchUpdate{std::move(payload), row.background};
}

void announce_status(Shell& shell, AppState& state, StatusMoment moment, const StatusFacts& facts,
                     std::chrono::milliseconds hide_after) {
  TrayTexts texts = tray_texts(moment, facts);
  // The tray changes in every notch mode: the mode is consulted inside emit_notch, so "off"
  // silences the notch part alone.
  update_tray_status(shell, std::move(texts.title), std::move(texts.tooltip));
  if (auto update = notch_update(moment, facts))
    emit_notch(shell, state, update->payload, update->background, hide_after);
}

}  // namespace hk
