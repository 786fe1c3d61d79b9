// A version as the index lists it: the record of one version with its file list, whichever
// engine made it, and the file entries shared with the source scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace hk {

// One listed file, in a scan and in a version's file list.
struct SnapshotFileEntry {
  std::string relative_path;  // below the scan root, lossy UTF-8 components joined with "/"
  std::uint64_t size_bytes = 0;
  std::string modified_at;  // local "%Y-%m-%d %H:%M:%S", or "-" when the time is unknown
  bool operator==(const SnapshotFileEntry&) const = default;
};

void to_json(Json& json, const SnapshotFileEntry& entry);

// One file found by a scan: where it is, and how it is listed.
struct ScannedFile {
  std::filesystem::path path;
  SnapshotFileEntry entry;
};

struct SnapshotRecord {
  std::string id;          // "snap-" + local start time
  std::string profile_id;  // the owning profile
  std::string created_at;  // RFC 3339, local time with offset; the sort key
  std::string engine;      // the engine that made it; engine/ alone interprets it
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<SnapshotFileEntry> files;  // sorted by relative_path
  std::string storage_dir;  // engine: repository location; fallback: the version's files folder
  std::string note;
  std::optional<std::string> kopia_snapshot_id;  // used to delete the version
  std::optional<std::string> kopia_root_oid;     // used to restore it
  bool operator==(const SnapshotRecord&) const = default;
};

// Every key in declaration order, null for an absent optional value.
void to_json(Json& json, const SnapshotRecord& record);

}  // namespace hk
