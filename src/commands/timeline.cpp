#include "commands/timeline.h"

#include "state/app_state.h"
#include "versions/index.h"

namespace hk {

Json snapshot_summary_json(const SnapshotRecord& record) {
  Json json = record;
  json.erase("files");
  return json;
}

Result<Json> list_snapshot_summaries_command(AppState& state, const std::string& profile_id) {
  std::vector<SnapshotRecord> versions;
  HK_ASSIGN_OR_RETURN(versions, browse_snapshot_summaries(state.data_dir, profile_id));
  Json list = Json::array();
  for (const SnapshotRecord& version : versions) list.push_back(snapshot_summary_json(version));
  return list;
}

Result<std::vector<SnapshotFileEntry>> list_snapshot_files_command(AppState& state,
                                                                   const std::string& profile_id,
                                                                   const std::string& snapshot_id) {
  return browse_snapshot_files(state.data_dir, profile_id, snapshot_id);
}

}  // namespace hk
