/*
 * Turns version records and their file entries into JSON, and carries file paths between their
 * real bytes and the text shown. A path that is not valid UTF-8 keeps its bytes as base64 beside
 * the lossy text: path_bytes_for makes that field and raw_relative_path undoes it. stored_path_of
 * finds an entry by the text shown and hands back the real bytes.
 */
#include "versions/record.h"

#include "support/text.h"

namespace hk {

void to_json(Json& json, const SnapshotFileEntry& entry) {
  json = Json::object();
  json["relative_path"] = entry.relative_path;
  json["size_bytes"] = entry.size_bytes;
  json["modified_at"] = entry.modified_at;
  // Left out rather than written as null, unlike the absent optional values of a record.
  if (entry.path_bytes) json["path_bytes"] = *entry.path_bytes;
}

std::string raw_relative_path(const SnapshotFileEntry& entry) {
  if (entry.path_bytes)
    if (std::optional<std::string> raw = base64_decode(*entry.path_bytes)) return std::move(*raw);
  return entry.relative_path;
}

std::optional<std::string> path_bytes_for(std::string_view raw_path) {
  if (is_valid_utf8(raw_path)) return std::nullopt;
  return base64_encode(raw_path);
}

FileFacts facts_of(const struct stat& info) {
  return FileFacts{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::uint64_t>(info.st_size),
      .mode = static_cast<std::uint32_t>(info.st_mode),
      .links = static_cast<std::uint32_t>(info.st_nlink),
      .owner = static_cast<std::uint32_t>(info.st_uid),
      .group = static_cast<std::uint32_t>(info.st_gid),
      .accessed = info.st_atim,
      .modified = info.st_mtim,
      .changed = info.st_ctim,
  };
}

void to_json(Json& json, const SnapshotRecord& r) {
  json = Json::object();
  json["id"] = r.id;
  json["profile_id"] = r.profile_id;
  json["created_at"] = r.created_at;
  json["engine"] = r.engine;
  json["file_count"] = r.file_count;
  json["total_bytes"] = r.total_bytes;
  // Each entry is converted by the overload above.
  json["files"] = r.files;
  json["storage_dir"] = r.storage_dir;
  json["note"] = r.note;
  json["kopia_snapshot_id"] = r.kopia_snapshot_id ? Json(*r.kopia_snapshot_id) : Json(nullptr);
  json["kopia_root_oid"] = r.kopia_root_oid ? Json(*r.kopia_root_oid) : Json(nullptr);
}

std::string stored_path_of(const SnapshotRecord& record, std::string_view relative_path) {
  // A linear search, so looking up every file of a long list this way takes quadratic time.
  for (const SnapshotFileEntry& entry : record.files)
    if (entry.relative_path == relative_path) return raw_relative_path(entry);
  return std::string(relative_path);
}

}  // namespace hk
