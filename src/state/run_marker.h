// The run marker: a file in the data directory that stands for this run while it lasts,
// naming the backups that are running, and removed at a clean exit. Finding one at start
// means a run ended without its clean exit (a crash, a kill, a power loss), and in which
// backups it was. One file per process ("running-<pid>.json"), so that a second instance on
// the same data directory is neither reported nor overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hk {

inline constexpr std::string_view kRunMarkerPrefix = "running-";

// At start: the markers that runs which did not end cleanly left (each becomes one log line,
// oldest first), removed once read; then this run's marker is written. A marker of a process
// that still runs is another instance's and is left alone. Errors are ignored: the marker only
// informs. Call once per data directory, before any backup starts.
std::vector<std::string> begin_run(const std::filesystem::path& data_dir);

// At a clean exit: removes this run's marker. Backups still marked are forgotten with it.
void end_run(const std::filesystem::path& data_dir);

// While alive, this run's marker names the backup of `profile_id` (shown as `name`) as
// running. Does nothing for a data directory without begin_run(). Any thread.
class MarkedBackup {
 public:
  MarkedBackup(std::filesystem::path data_dir, std::string profile_id, std::string name);
  ~MarkedBackup();
  MarkedBackup(const MarkedBackup&) = delete;
  MarkedBackup& operator=(const MarkedBackup&) = delete;

 private:
  std::filesystem::path data_dir_;
  unsigned long long token_ = 0;  // 0 when nothing was marked
};

}  // namespace hk
