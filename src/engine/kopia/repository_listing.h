// Reading back the versions a Kopia repository already holds (made by this profile on
// another machine, or before a reinstall): its snapshot list and, per snapshot, its tree, as
// version records the index can take. Only the engine's own words are used: `snapshot list
// --json --all` for ids, times, root objects and totals, and `ls --long --recursive <root>`
// for each version's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kopia/commands.h"
#include "support/result.h"
#include "versions/record.h"

namespace hk {

// One snapshot as `snapshot list --json` describes it.
struct KopiaListedSnapshot {
  std::string id;
  std::string start_time;  // RFC 3339 as the engine wrote it
  std::string root_object;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes;
  bool operator==(const KopiaListedSnapshot&) const = default;
};

// The snapshots of a `snapshot list --json` answer in its order. Elements without a string
// id, a readable start time or a root object that could reach the engine as an object id are
// passed over; output that is not a JSON array is an error.
Result<std::vector<KopiaListedSnapshot>> parse_snapshot_list(std::string_view out);

// The files of an `ls --long --recursive` answer, sorted by relative_path. Folders and other
// kinds of entries are left out. Any line that is not of the listing's form, or a name that
// could leave the folder it is restored into ("..", "." or an empty component, a leading "/",
// a NUL), fails the whole listing: a file list that may be missing entries is worse than none.
Result<std::vector<SnapshotFileEntry>> parse_tree_listing(std::string_view out);

// `snapshot list --json --all --config-file <cfg>`; rclone environment; captured.
Command kopia_snapshot_list_cmd(const EngineProfile& profile);

// `ls --long --recursive <root> --config-file <cfg>`; rclone environment; captured.
Command kopia_list_tree_cmd(const EngineProfile& profile, std::string_view root_object);

// The repository's versions as records of `profile_id` (engine "kopia", oldest first, with
// `storage_dir` = `location`), one engine run for the list and one per version for its files.
// A version whose tree cannot be listed or read is kept without files, its totals taken from
// the snapshot list; `unlisted` receives how many. Blocking.
Result<std::vector<SnapshotRecord>> read_kopia_repository_versions(const EngineProfile& profile,
                                                                   std::string_view profile_id,
                                                                   std::string_view location,
                                                                   std::size_t& unlisted);

}  // namespace hk
