#include "versions/record.h"

namespace hk {

void to_json(Json& json, const SnapshotFileEntry& entry) {
  json = Json::object();
  json["relative_path"] = entry.relative_path;
  json["size_bytes"] = entry.size_bytes;
  json["modified_at"] = entry.modified_at;
}

void to_json(Json& json, const SnapshotRecord& r) {
  json = Json::object();
  json["id"] = r.id;
  json["profile_id"] = r.profile_id;
  json["created_at"] = r.created_at;
  json["engine"] = r.engine;
  json["file_count"] = r.file_count;
  json["total_bytes"] = r.total_bytes;
  json["files"] = r.files;
  json["storage_dir"] = r.storage_dir;
  json["note"] = r.note;
  json["kopia_snapshot_id"] = r.kopia_snapshot_id ? Json(*r.kopia_snapshot_id) : Json(nullptr);
  json["kopia_root_oid"] = r.kopia_root_oid ? Json(*r.kopia_root_oid) : Json(nullptr);
}

}  // namespace hk
