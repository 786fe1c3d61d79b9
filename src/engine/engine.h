// The engines that store versions behind one interface: Kopia (engine/kopia/: encrypted,
// deduplicated repositories run as a child program) and plain copies (engine/copy/: files in
// the data directory). engine_for() is the one place that reads which engine made a version;
// nothing else compares engine names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/progress.h"
#include "state/activity_log.h"
#include "state/operation_control.h"
#include "support/result.h"
#include "support/time.h"
#include "targets/binaries.h"
#include "versions/partial_version.h"
#include "versions/record.h"
#include "versions/storage_tools.h"
#include "versions/version_paths.h"

namespace hk {

// What one backup needs of its profile, copied out of the profile list.
struct SnapshotRequest {
  std::filesystem::path data_dir;
  std::string profile_id;
  std::string source_path;
  std::string target_type;
  std::string target_path;
  std::optional<std::uint64_t> max_snapshots;
  std::vector<std::string> exclusions;  // the profile's own patterns, as stored
  ActivityLog* log = nullptr;           // where the run's warnings and what could not be read go
};

// A version's name: "snap-%Y%m%d-%H%M%S-mmm" and the same instant in RFC 3339.
struct VersionName {
  Clock::time_point instant;
  std::string id;
  std::string created_at;
};

// What a run that makes a version hands back: the record without its note suffixes and index
// name, and for a plain copy the version still under its temporary name.
struct EngineRun {
  SnapshotRecord record;
  std::optional<PartialVersion> partial;
  std::uint64_t unreadable = 0;       // items the engine could not store, for the note
  std::vector<std::string> warnings;  // for the activity log, once the version is recorded
};

struct EngineInput {
  const SnapshotRequest& request;
  const OperationControl& control;
  const ProgressSink& sink;
  const VersionName& name;
  const ScanTotals& totals;
  std::vector<ScannedFile>& scanned;      // sorted; the engines may move the entries out
  const std::vector<ScannedItem>& items;  // the scan's folders and links, in walk order
  std::vector<std::string>& skipped;      // the plain-copy engine adds what it could not read
  std::filesystem::path program;          // the engine's program, for an engine that runs one
};

// A whole version restored into `target`, whose paths have all been checked.
struct VersionRestore {
  const std::filesystem::path& data_dir;
  std::string_view profile_id;
  const SnapshotRecord& record;
  const std::vector<std::vector<std::string>>& paths;  // each file's checked components
  const std::filesystem::path& target;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  const ProgressSink& sink;
  const BinaryFinder& find;
};

// One file of a version written as `name` into the opened folder `parent`; `destination` is
// the same place as a path.
struct FileRestore {
  const std::filesystem::path& data_dir;
  std::string_view profile_id;
  const SnapshotRecord& record;
  std::string_view relative_path;              // as asked for
  const std::vector<std::string>& components;  // its checked components
  const std::filesystem::path& destination;
  const FolderHandle& parent;
  const std::string& name;
  const BinaryFinder& find;
};

// One version read back from where it is stored.
struct VersionCheck {
  const std::filesystem::path& data_dir;
  std::string_view profile_id;
  const SnapshotRecord& record;
  const BinaryFinder& find;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The name its version records carry.
  virtual std::string_view name() const = 0;

  // Whether, once the profile has one version of this engine, the next only writes what
  // changed (so the space guard expects less).
  virtual bool writes_only_changes() const = 0;

  // The bytes a version of `scanned` (`total` in all) is expected to add where it is stored,
  // for the space guard: all of them, unless the engine knows what it can share with the
  // profile's versions.
  virtual std::uint64_t expected_new_bytes(const SnapshotRequest& request,
                                           const std::vector<ScannedFile>& scanned,
                                           std::uint64_t total) const {
    (void)request, (void)scanned;
    return total;
  }

  // Makes the version. Blocking; runs `input.sink` on the calling thread, in order, and reads
  // `input.control` at its checkpoints. The error is the user-facing text.
  virtual Result<EngineRun> make_version(const EngineInput& input) const = 0;

  // Whether the version can be read now (its program, its identifiers, its storage), asked
  // before a restore changes anything in the target, so that an overwrite never starts on a
  // version it cannot finish. Writes nothing.
  virtual Result<void> check_restorable(const VersionRestore& restore) const = 0;

  // Restores the whole version; returns the number of files restored.
  virtual Result<std::uint64_t> restore_version(const VersionRestore& restore) const = 0;

  // Whether the version holds the folder `components` (real names below its root), so that an
  // overwrite keeps it when removing the files the version lacks leaves it empty. False when
  // the engine cannot tell.
  virtual bool holds_folder(const VersionRestore& restore,
                            const std::vector<std::string>& components) const {
    (void)restore, (void)components;
    return false;
  }

  // The word the completion message of a whole restore puts before the mode (" Kopia" or "").
  virtual std::string_view restore_tag() const = 0;

  // Restores one file; returns the completion message naming `file_name`.
  virtual Result<std::string> restore_file(const FileRestore& restore,
                                           std::string_view file_name) const = 0;

  // Writes one file for a preview. `restore.destination` is the final cache path; a copy that
  // appears there meanwhile is kept as it is.
  virtual Result<void> extract_file(const FileRestore& restore) const = 0;

  // Reads the version back and checks it against what was stored; returns the sentence that
  // says what was checked. The error names what is damaged or missing.
  virtual Result<std::string> verify_version(const VersionCheck& check) const = 0;

  // Deletes the version's stored data. True when the engine's repository deleted it (a
  // compaction is then due). Fails, with "刪除版本 {id} 失敗：{why}", whenever the data may
  // still be there.
  virtual Result<bool> delete_version(const std::filesystem::path& data_dir,
                                      std::string_view profile_id, std::string_view target_type,
                                      std::string_view target_path, const SnapshotRecord& record,
                                      const StorageTools& tools) const = 0;

  // Gives back the space of deleted versions, waiting for it and ignoring the outcome.
  virtual void compact(const std::filesystem::path& data_dir, std::string_view profile_id,
                       const StorageTools& tools) const = 0;
};

const Engine& kopia_engine();
const Engine& copy_engine();

// The engine that made `record`: Kopia for its name, plain copies for every other.
const Engine& engine_for(const SnapshotRecord& record);

// The engine new versions go to: Kopia when its program is found, else plain copies.
struct NewVersionEngine {
  const Engine& engine;
  std::filesystem::path program;
};
NewVersionEngine engine_for_new_versions(const BinaryFinder& find = find_binary);

// Deletes one version's stored data through its engine (see Engine::delete_version). Ids that
// are not one plain path component never name a folder, and an engine id that could read as
// an option is never passed to the engine.
Result<bool> delete_version_storage(const std::filesystem::path& data_dir,
                                    std::string_view profile_id, std::string_view target_type,
                                    std::string_view target_path, const SnapshotRecord& record,
                                    const StorageTools& tools);

// Compacts the profile's repository when the engine program and the profile's configuration
// exist; waits and ignores the outcome.
void compact_repository(const std::filesystem::path& data_dir, std::string_view profile_id,
                        const StorageTools& tools);

// The real tools: the Kopia program found by find_binary, query_available_space,
// host_platform(), and the two functions above.
const StorageTools& host_storage_tools();

}  // namespace hk
