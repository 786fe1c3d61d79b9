// Snapshot manifests: one sealed blob per snapshot ("s" + its id) naming the source and
// the root directory object. A snapshot exists exactly while its manifest blob does, and
// the manifest is written only after every chunk it reaches is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "objects.h"
#include "repository.h"

namespace hk::standin {

struct SnapshotSource {
  std::string host;
  std::string user_name;
  std::string path;
};

struct SnapshotManifest {
  std::string id;  // 32 hex digits
  SnapshotSource source;
  std::string description;
  std::int64_t start_ns = 0;  // since the epoch, UTC
  std::int64_t end_ns = 0;
  std::string root_name;
  std::uint32_t root_mode = 0;
  std::int64_t root_mtime_sec = 0;
  std::uint32_t root_mtime_nsec = 0;
  std::string root_object;
  TreeSummary summary;
};

// RFC 3339 in UTC with as many fraction digits as needed ("2024-05-01T10:11:12.5Z").
std::string rfc3339_utc(std::int64_t sec, std::uint32_t nsec);

// The document `snapshot create --json` prints, which is also what the blob holds. Text
// that is not UTF-8 (the source path, the root's name, the description) is written
// lossily under its own key and exactly, in base64, under the same key with "B64" added.
nlohmann::ordered_json manifest_to_json(const SnapshotManifest& m);

Result<> save_manifest(const Repository& repo, const SnapshotManifest& m);

// Every readable snapshot, oldest first, and one message per manifest blob that does not
// open or parse: one damaged manifest never hides the others. Failing to list or read the
// storage is an error.
struct ManifestList {
  std::vector<SnapshotManifest> snapshots;
  std::vector<std::string> damaged;  // "blob s… is corrupt: …"
  std::vector<std::string> damaged_ids;
};
Result<ManifestList> load_manifests(const Repository& repo);

// Nullopt when no snapshot has that id; an error when its manifest is damaged.
Result<std::optional<SnapshotManifest>> find_manifest(const Repository& repo,
                                                      const std::string& id);

// True when a manifest blob of that id exists, readable or not.
Result<bool> manifest_exists(const Repository& repo, const std::string& id);

Result<> delete_manifest(const Repository& repo, const std::string& id);

// True for text that can be a snapshot id.
bool looks_like_snapshot_id(std::string_view text);

}  // namespace hk::standin
