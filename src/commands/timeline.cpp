#include "commands/timeline.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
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

using Files = std::shared_ptr<const std::vector<SnapshotFileEntry>>;

// The version the timeline read last. Browsing steps to a neighbour each time, and the core is
// asked for how it differs from the version read the step before: kept, that one is not read
// and parsed again (about half of a step's time in the core). One version of 100,000 files is
// some 17 MB. It is known by the index file it came from as that file was (device, inode,
// size, modification time): a rewrite of the index is another file, and misses.
class LastRead {
 public:
  // The version's files, read, or as kept; `keep`: kept from now on.
  Result<Files> files(const std::filesystem::path& data_dir, const std::string& profile_id,
                      const std::string& snapshot_id, bool keep) {
    std::string key = key_of(data_dir, profile_id, snapshot_id);
    if (Files kept = find(key)) return kept;
    std::vector<SnapshotFileEntry> read;
    HK_ASSIGN_OR_RETURN(read, browse_snapshot_files(data_dir, profile_id, snapshot_id));
    auto shared = std::make_shared<const std::vector<SnapshotFileEntry>>(std::move(read));
    if (keep && !key.empty()) {
      std::lock_guard lock(mutex_);
      key_ = std::move(key);
      files_ = shared;
    }
    return Files(shared);
  }

  // The files when kept, else null; reads nothing.
  Files kept(const std::filesystem::path& data_dir, const std::string& profile_id,
             const std::string& snapshot_id) {
    return find(key_of(data_dir, profile_id, snapshot_id));
  }

 private:
  Files find(const std::string& key) {
    std::lock_guard lock(mutex_);
    return !key.empty() && key == key_ ? files_ : nullptr;
  }

  // Empty when the index cannot be looked at: then nothing is kept.
  static std::string key_of(const std::filesystem::path& data_dir, const std::string& profile_id,
                            const std::string& snapshot_id) {
    struct stat info {};
    if (::stat(snapshot_index_path(data_dir, profile_id).c_str(), &info) != 0) return {};
    return fmt::format("{}\n{}\n{}\n{}:{}:{}:{}.{}", data_dir.string(), profile_id, snapshot_id,
                       info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec);
  }

  std::mutex mutex_;
  std::string key_;
  Files files_;
};

LastRead& last_read() {
  static LastRead kept;
  return kept;
}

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
  Files files;
  HK_ASSIGN_OR_RETURN(files, last_read().files(state.data_dir, profile_id, snapshot_id, true));
  return file_columns_json(*files);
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
  // The base is usually the version the step before read, still kept; the version asked for
  // is kept in its place, for the next step.
  Files base = last_read().kept(state.data_dir, profile_id, base_snapshot_id);
  Files files;
  HK_ASSIGN_OR_RETURN(files, last_read().files(state.data_dir, profile_id, snapshot_id, true));
  if (base_snapshot_id == snapshot_id)
    base = files;
  else if (!base)
    HK_ASSIGN_OR_RETURN(base,
                        last_read().files(state.data_dir, profile_id, base_snapshot_id, false));
  return file_changes_json(base_snapshot_id, *files, *base);
}

}  // namespace hk
