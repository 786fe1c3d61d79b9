/*
 * Turns start at login on and off by writing or removing one entry file, whose place and contents
 * come from the platform object. The file is the only state: each answer is read back from disk
 * after the change. The functions taking a host and an environment do the work, and the two
 * commands at the end supply the real ones.
 */
#include "system/autostart.h"

#include <fmt/format.h>

#include "state/activity_log.h"
#include "support/files.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> running_program_path() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return program;
}

bool autostart_enabled(const platform::Platform& host, const platform::Environment& env) {
  auto entry = host.autostart_entry_path(env);
  std::error_code error;
  // The error_code overload keeps a failed lookup from throwing; it counts as not enabled.
  return entry && fs::is_regular_file(*entry, error);
}

// Both checks at the top run before the branch, so turning off also needs a known program path.
// When removing, the entry's own status is read without following links: a link to a folder is
// removed, while a real folder stays, even an empty one that remove would delete.
Result<bool> set_autostart(ActivityLog& log, const platform::Platform& host,
                           const platform::Environment& env,
                           const std::expected<fs::path, std::error_code>& program, bool enabled) {
  if (!program) return fail(fmt::format("無法取得執行檔路徑：{}", program.error().message()));
  auto entry = host.autostart_entry_path(env);
  if (!entry) return fail(host.autostart_dir_unknown_text());
  std::error_code error;
  if (enabled) {
    fs::create_directories(entry->parent_path(), error);
    if (error) return fail(host.autostart_dir_create_failed_text(error.message()));
    if (auto written = write_file_atomically(*entry, host.autostart_entry(path_text(*program))))
      return fail(fmt::format("寫入開機自啟設定失敗：{}", written.message()));
    push_log(log, LogLevel::info, "已開啟「開機靜默自啟動」（開機將自動常駐於選單列）");
  } else {
    // A failure shows in the answer, which stays true.
    if (!fs::is_directory(fs::symlink_status(*entry, error))) fs::remove(*entry, error);
    push_log(log, LogLevel::info, "已關閉「開機靜默自啟動」");
  }
  return autostart_enabled(host, env);
}

bool get_autostart_enabled() {
  return autostart_enabled(platform::host_platform(), platform::process_environment());
}

Result<bool> set_autostart_enabled(ActivityLog& log, bool enabled) {
  return set_autostart(log, platform::host_platform(), platform::process_environment(),
                       running_program_path(), enabled);
}

}  // namespace hk
