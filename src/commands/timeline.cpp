#include "commands/timeline.h"

#include <string_view>
#include <unordered_map>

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

namespace {

// Numbers each distinct text in the order first met, into `table`.
class Numbering {
 public:
  explicit Numbering(Json& table) : table_(table) {}
  std::uint64_t operator()(std::string_view text) {
    auto [at, fresh] = numbers_.try_emplace(text, numbers_.size());
    if (fresh) table_.push_back(std::string(text));
    return at->second;
  }

 private:
  Json& table_;
  std::unordered_map<std::string_view, std::uint64_t> numbers_;  // views into the files
};

}  // namespace

Json file_columns_json(const std::vector<SnapshotFileEntry>& files) {
  Json folders = Json::array(), folder_of = Json::array(), names = Json::array(),
       sizes = Json::array(), times = Json::array(), time_of = Json::array();
  Numbering folder(folders), time(times);
  for (const SnapshotFileEntry& f : files) {
    std::string_view path = f.relative_path;
    size_t cut = path.rfind('/');
    cut = cut == std::string_view::npos ? 0 : cut + 1;
    folder_of.push_back(folder(path.substr(0, cut)));
    names.push_back(std::string(path.substr(cut)));
    sizes.push_back(f.size_bytes);
    time_of.push_back(time(f.modified_at));
  }
  Json columns = Json::object();
  columns["folders"] = std::move(folders);
  columns["folder_of"] = std::move(folder_of);
  columns["names"] = std::move(names);
  columns["sizes"] = std::move(sizes);
  columns["times"] = std::move(times);
  columns["time_of"] = std::move(time_of);
  return columns;
}

Result<Json> list_snapshot_file_columns_command(AppState& state, const std::string& profile_id,
                                                const std::string& snapshot_id) {
  std::vector<SnapshotFileEntry> files;
  HK_ASSIGN_OR_RETURN(files, browse_snapshot_files(state.data_dir, profile_id, snapshot_id));
  return file_columns_json(files);
}

}  // namespace hk
