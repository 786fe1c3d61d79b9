// The JSON form of a progress report, shared by backups and restores.
#include "kopia_bridge/snapshot_create.h"

namespace hk {

void to_json(Json& json, const ProgressEvent& event) {
  json = Json::object();
  json["phase"] = event.phase;
  json["percent"] = event.percent;
  json["done_files"] = event.done_files;
  json["total_files"] = event.total_files;
  json["done_bytes"] = event.done_bytes;
  json["total_bytes"] = event.total_bytes;
  json["current_file"] = event.current_file;
  json["paused"] = event.paused;
}

}  // namespace hk
