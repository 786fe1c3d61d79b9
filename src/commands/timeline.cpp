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

Json file_changes_json(std::string_view base_id, const std::vector<SnapshotFileEntry>& files,
                       const std::vector<SnapshotFileEntry>& base) {
  std::unordered_map<std::string_view, const SnapshotFileEntry*> in_base;
  in_base.reserve(base.size());
  for (const SnapshotFileEntry& f : base) in_base.emplace(f.relative_path, &f);
  std::vector<SnapshotFileEntry> changed;
  for (const SnapshotFileEntry& f : files) {
    auto found = in_base.find(f.relative_path);
    if (found == in_base.end()) {
      changed.push_back(f);
      continue;
    }
    if (found->second->size_bytes != f.size_bytes || found->second->modified_at != f.modified_at)
      changed.push_back(f);
    found->second = nullptr;  // present in both
  }
  Json removed = Json::array();
  for (const SnapshotFileEntry& f : base) {
    auto found = in_base.find(f.relative_path);
    if (found->second == &f) removed.push_back(f.relative_path);
  }
  Json answer = Json::object();
  answer["base"] = std::string(base_id);
  answer["changed"] = file_columns_json(changed);
  answer["removed"] = std::move(removed);
  return answer;
}

Result<Json> list_snapshot_file_changes_command(AppState& state, const std::string& profile_id,
                                                const std::string& snapshot_id,
                                                const std::string& base_snapshot_id) {
  std::vector<SnapshotFileEntry> files, base;
  HK_ASSIGN_OR_RETURN(files, browse_snapshot_files(state.data_dir, profile_id, snapshot_id));
  if (base_snapshot_id == snapshot_id)
    base = files;
  else
    HK_ASSIGN_OR_RETURN(base, browse_snapshot_files(state.data_dir, profile_id, base_snapshot_id));
  return file_changes_json(base_snapshot_id, files, base);
}

}  // namespace hk
