// The version index: one JSON file per profile (data dir / "snapshots" / id / "index.json")
// listing every version with its file list, whichever engine made it. It is the only history
// the application knows. This is its store: where the file lives, reading and writing it, and
// the lock that keeps one profile's update cycles apart. The record is in record.h, the
// file's byte format in index_format.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "versions/index_format.h"
#include "versions/record.h"

namespace hk {

// The folder holding a profile's index and its plain-copy versions.
std::filesystem::path snapshots_dir(const std::filesystem::path& data_dir,
                                    std::string_view profile_id);
std::filesystem::path snapshot_index_path(const std::filesystem::path& data_dir,
                                          std::string_view profile_id);

// Refuses a profile id that is not one plain path component, before it names any folder.
Result<void> check_profile_id(std::string_view profile_id);

// The profile's versions, oldest first (by created_at bytes, stable). No index is no history.
// Never changes the file, whatever it holds. Takes no lock: writes replace the file
// atomically, so a reader sees one whole index.
Result<std::vector<SnapshotRecord>> list_snapshots(const std::filesystem::path& data_dir,
                                                   std::string_view profile_id);

// The same versions in the same order with the same errors as list_snapshots, but with every
// `files` left empty: the lists are checked as list_snapshots checks them, never kept. For
// callers that need the versions' names, times or number, not their contents.
// The first read of an index checks it whole and leaves its layout (the summaries and where
// each version's text stands) in "index.layout" beside it; later reads, in this process or
// another, take the layout from memory or from that file for as long as it names the index
// file as it is (inode, size, modification time, a digest of its first and last bytes), and
// read nothing else. Every write of the index here writes the layout file after it.
Result<std::vector<SnapshotRecord>> list_snapshot_summaries(const std::filesystem::path& data_dir,
                                                            std::string_view profile_id);

// For a view that browses the versions (the timeline): the summaries as list_snapshot_summaries
// gives them (same order, same errors), then the files of one version at a time, read from that
// version's own bytes alone. Take no lock; safe from any thread.
Result<std::vector<SnapshotRecord>> browse_snapshot_summaries(const std::filesystem::path& data_dir,
                                                              std::string_view profile_id);

// The files of the version `snapshot_id` in the index's order (by relative_path), or
// "找不到指定的快照版本：{snapshot id}" when the profile has no such version. An index the
// listing would refuse gives the listing's error.
Result<std::vector<SnapshotFileEntry>> browse_snapshot_files(const std::filesystem::path& data_dir,
                                                             std::string_view profile_id,
                                                             std::string_view snapshot_id);

// The version list_snapshots would list last (the newest), with its files; none when there is
// no version. The same errors as list_snapshot_summaries; only the newest version's bytes are
// read once the layout is known. Takes no lock.
Result<std::optional<SnapshotRecord>> newest_snapshot(const std::filesystem::path& data_dir,
                                                      std::string_view profile_id);

// One read of the index for an update cycle that drops old versions or appends one: the
// summaries (as list_snapshot_summaries gives them) and the text they came from, so that the
// index can be written back without every version's file list in memory at once.
class LoadedSnapshotIndex {
 public:
  std::vector<SnapshotRecord> versions;  // oldest first, `files` empty

 private:
  friend Result<LoadedSnapshotIndex> load_snapshot_index(const std::filesystem::path&,
                                                         std::string_view);
  friend Result<void> rewrite_snapshot_index(const std::filesystem::path&, std::string_view,
                                             const LoadedSnapshotIndex&, size_t,
                                             const SnapshotRecord*);
  // The index file as loaded, still readable once a rewrite has replaced it (a cycle may
  // rewrite more than once from one load).
  struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
      std::swap(fd, other.fd);
      return *this;
    }
    ~OpenFile();
  };
  // The index as read, with the parser's padding; empty when the layout was known, and the
  // versions are read from `file_`.
  std::string text_;
  OpenFile file_;
  std::vector<std::pair<size_t, size_t>> spans_;  // each version's text within the index
  bool ours_ = false;  // the file is one this process wrote (see index_store.cpp)
};

// Reads the index as list_snapshot_summaries does (same errors). Call inside an update cycle.
Result<LoadedSnapshotIndex> load_snapshot_index(const std::filesystem::path& data_dir,
                                                std::string_view profile_id);

// Writes the index save_snapshot_index would write for the full records of `loaded.versions`
// without the first `drop_oldest`, followed by `appended` when given; the same errors. Call
// in the update cycle that loaded it. Reads the kept versions again one at a time (from the
// loaded text or the file) and streams the output to the temporary file, so at most one
// version's file list is in memory at a time.
Result<void> rewrite_snapshot_index(const std::filesystem::path& data_dir,
                                    std::string_view profile_id, const LoadedSnapshotIndex& loaded,
                                    size_t drop_oldest, const SnapshotRecord* appended = nullptr);

// Replaces the profile's index with `records` in the order given, crash-safely (temporary
// file, flush, rename). Call inside an update cycle (see SnapshotIndexLock).
Result<void> save_snapshot_index(const std::filesystem::path& data_dir, std::string_view profile_id,
                                 const std::vector<SnapshotRecord>& records);

// Removes what index writes of processes that died left behind (see
// remove_abandoned_replacements) in every profile's folder. Only for the one process that uses
// the data directory, before it writes any index.
void remove_abandoned_index_writes(const std::filesystem::path& data_dir);

// Holds one profile's index for an update cycle: list, change, save. Serialises cycles of
// threads of this process (a mutex per data directory and profile) and of other processes
// (an exclusive flock on "index.lock" beside the index). Released on destruction.
// Lock order: the profiles lock may be held while taking this one; never take the profiles
// lock (or any other of AppState's) while holding it.
class SnapshotIndexLock {
 public:
  SnapshotIndexLock(SnapshotIndexLock&& other) noexcept;
  SnapshotIndexLock& operator=(SnapshotIndexLock&&) = delete;
  ~SnapshotIndexLock();

 private:
  friend Result<SnapshotIndexLock> lock_snapshot_index(const std::filesystem::path&,
                                                       std::string_view);
  SnapshotIndexLock(std::unique_lock<std::mutex> in_process, int fd);
  std::unique_lock<std::mutex> in_process_;
  int fd_ = -1;
};

// Blocks until this caller owns the profile's index. Creates the profile's folder when needed.
Result<SnapshotIndexLock> lock_snapshot_index(const std::filesystem::path& data_dir,
                                              std::string_view profile_id);

}  // namespace hk
