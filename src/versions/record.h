// A version as the index lists it: the record of one version with its file list, whichever
// engine made it, and the file entries shared with the source scan.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace hk {

// One listed file, in a scan and in a version's file list.
struct SnapshotFileEntry {
  std::string relative_path;  // below the scan root, lossy UTF-8 components joined with "/"
  std::uint64_t size_bytes = 0;
  std::string modified_at;  // local "%Y-%m-%d %H:%M:%S", or "-" when the time is unknown
  // Only for a path that is not valid UTF-8: its real bytes, base64. `relative_path` is then
  // the text shown, which two such paths may share.
  std::optional<std::string> path_bytes;
  bool operator==(const SnapshotFileEntry&) const = default;
};

void to_json(Json& json, const SnapshotFileEntry& entry);

// The entry's real path bytes: `path_bytes` decoded, else `relative_path` (also when
// `path_bytes` is not base64).
std::string raw_relative_path(const SnapshotFileEntry& entry);

// The `path_bytes` of a path given by its real bytes: none when they are valid UTF-8.
std::optional<std::string> path_bytes_for(std::string_view raw_path);

// What the walk read of an item without following a link: enough to copy it with its
// metadata, and to tell a file that is still the one an earlier version stored.
struct FileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint32_t links = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  struct timespec accessed {};
  struct timespec modified {};
  struct timespec changed {};
};

FileFacts facts_of(const struct stat& info);

// One file found by a scan: where it is, how it is listed, and what the walk read of it.
struct ScannedFile {
  std::filesystem::path path;
  SnapshotFileEntry entry;
  FileFacts facts;
};

// A folder or a symbolic link a scan met (its file list holds regular files only), in walk
// order: `files_before` files had been listed before it.
struct ScannedItem {
  std::string path;  // below the scan root, real bytes joined with "/"
  FileFacts facts;
  std::size_t files_before = 0;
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

// The bytes dump_compact(Json(record)) gives, written straight from the record
// (index_writer.cpp).
std::string snapshot_record_compact_text(const SnapshotRecord& record);

// The real bytes of the path of the version's file listed as `relative_path` (the first one,
// when two listed paths show as the same text); the text itself when none is listed so.
std::string stored_path_of(const SnapshotRecord& record, std::string_view relative_path);

}  // namespace hk
