// The pieces of snapshot creation shared by its two engines and its tests: the progress
// arithmetic, the version's name and note, the plain-copy version written under a temporary
// name, and the two engine runs. Not for other subsystems: they call snapshot_create.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kopia_bridge/snapshot_create.h"
#include "support/time.h"

namespace hk::snapshot_internal {

inline constexpr std::string_view kPhase = "backup";
inline constexpr std::string_view kEngineName = "kopia";
inline constexpr std::string_view kFallbackEngineName = "local-fallback";

// The engine's displayed percent while it runs: 20, then 3 points a poll up to 89, then 92
// until it exits.
inline constexpr std::uint8_t kEngineStartPercent = 20;
std::uint8_t next_engine_percent(std::uint8_t percent);

// trunc(percent / 100 × total), exactly, for any 64-bit total.
std::uint64_t share_of(std::uint64_t total, std::uint8_t percent);

// The plain-copy engine's percent: by bytes, by count when every file is empty, 100 when
// there is nothing at all; never above 100.
std::uint8_t copy_percent(std::uint64_t copied_bytes, std::uint64_t total_bytes,
                          std::uint64_t handled, std::uint64_t total_files);

// What the scan found, carried into every report.
struct ScanTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

ProgressEvent progress(const ScanTotals& totals, std::string current_file, std::uint8_t percent,
                       std::uint64_t done_files, std::uint64_t done_bytes, bool paused = false);

// A version's name: "snap-%Y%m%d-%H%M%S-mmm" and the same instant in RFC 3339.
struct VersionName {
  Clock::time_point instant;
  std::string id;
  std::string created_at;
};
VersionName version_name(Clock::time_point instant);

// The name itself when no version of the profile has it yet, else the first later
// millisecond that is free: two versions sharing an id would share a plain-copy folder, and
// deleting one would delete the other's files.
VersionName unique_version_name(VersionName name, const std::vector<SnapshotRecord>& versions,
                                const std::filesystem::path& versions_folder);

// The note: the engine's own sentence, then the pruned and skipped suffixes when not zero.
std::string snapshot_note(std::string_view base, std::uint64_t pruned, std::uint64_t skipped);
std::string engine_note_base(std::string_view repository_location);
inline constexpr std::string_view kFallbackNoteBase =
    "本機快照 Fallback 引擎（尚未偵測到 kopia 執行檔）";

// A plain-copy version being written: a folder named ".partial-<id>-<random>" beside the
// index, held by an flock on the lock file inside it for as long as this object lives.
// Destroying it without commit removes the folder. Movable, not copyable.
class PartialVersion {
 public:
  // Creates the folder and takes its lock. Call under the profile's index lock, so that a
  // clean-up never sees the folder between its creation and its lock.
  static Result<PartialVersion> create(const std::filesystem::path& versions_folder,
                                       std::string_view version_id);

  PartialVersion(PartialVersion&& other) noexcept;
  PartialVersion& operator=(PartialVersion&&) = delete;
  ~PartialVersion();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path files_folder() const { return folder_ / "files"; }

  // Renames the folder to `final_folder` (which must not exist) and lets go of it: from then
  // on the folder is a finished version and is no longer removed. Call under the index lock.
  Result<void> commit(const std::filesystem::path& final_folder);

 private:
  PartialVersion(std::filesystem::path folder, int lock_fd);
  std::filesystem::path folder_;
  int lock_fd_ = -1;
};

inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kPartialLockName = "writing.lock";

// Removes the partial versions in `versions_folder` that no running backup holds (left by a
// backup that was killed). Call under the profile's index lock. Errors are ignored.
void remove_abandoned_versions(const std::filesystem::path& versions_folder);

// Copies one file with the fastest faithful copy the system offers (a clone where the file
// system shares blocks, else copy_file_range, else read and write), keeping its content and
// permission bits. `destination` must not exist. The error is the system's.
std::error_code copy_file_fast(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// What an engine run hands back: the record without its note suffixes and index name, and
// for a plain copy the version still under its temporary name.
struct EngineRun {
  SnapshotRecord record;
  std::optional<PartialVersion> partial;
};

struct EngineInput {
  const SnapshotRequest& request;
  const OperationControl& control;
  const ProgressSink& sink;
  const VersionName& name;
  const ScanTotals& totals;
  std::vector<ScannedFile>& scanned;  // sorted; the engines may move the entries out
  std::vector<std::string>& skipped;  // the plain-copy engine adds what it could not copy
};

Result<EngineRun> run_engine_snapshot(const std::filesystem::path& kopia, EngineInput input);
Result<EngineRun> run_fallback_snapshot(EngineInput input);

}  // namespace hk::snapshot_internal
