#include "engine/copy/copy_engine.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

class CopyEngine final : public Engine {
 public:
  std::string_view name() const override { return kCopyEngineName; }
  bool writes_only_changes() const override { return false; }

  Result<EngineRun> make_version(const EngineInput& input) const override {
    return make_copy_version(input);
  }

  Result<std::uint64_t> restore_version(const VersionRestore& in) const override {
    const SnapshotRecord& record = in.record;
    fs::path storage(record.storage_dir);
    if (!has_metadata(storage))
      return fail(fmt::format("快照實體檔案目錄遺失：{}", record.storage_dir));
    auto root = FolderHandle::open(in.target);
    if (!root) return fail(fmt::format("建立還原子目錄失敗：{}", root.error().message()));
    std::uint64_t restored = 0, done_bytes = 0;
    for (size_t i = 0; i < record.files.size(); ++i) {
      const SnapshotFileEntry& entry = record.files[i];
      fs::path source = storage / entry.relative_path;
      if (!has_metadata(source))
        continue;  // a stored copy that went missing: the others are still restored
      auto parent = open_parent_folder(*root, in.paths[i], true);
      if (!parent && parent.error().through_link)
        return fail(link_on_path_error(entry.relative_path));
      if (!parent)
        return fail(fmt::format("建立還原子目錄失敗：{}", parent.error().error.message()));
      if (auto copy = copy_file_into(*parent, in.paths[i].back(), source))
        return fail(fmt::format("還原檔案 {} 失敗：{}", entry.relative_path, copy.message()));
      ++restored;
      done_bytes += entry.size_bytes;
      in.sink(restore_event(entry.relative_path,
                            restore_percent(restored, in.total_files, done_bytes, in.total_bytes),
                            restored, in.total_files, done_bytes, in.total_bytes));
    }
    return restored;
  }

  std::string_view restore_tag() const override { return ""; }

  // Plain copies carry no checksums: each stored copy is checked to be there, a regular
  // file, with the size its version recorded.
  Result<std::string> verify_version(const VersionCheck& in) const override {
    const SnapshotRecord& record = in.record;
    fs::path storage(record.storage_dir);
    if (!has_metadata(storage))
      return fail(fmt::format("快照實體檔案目錄遺失：{}", record.storage_dir));
    std::uint64_t wrong = 0;
    std::string first;
    for (const SnapshotFileEntry& entry : record.files) {
      struct stat info;
      fs::path stored = storage / entry.relative_path;
      bool intact = ::lstat(stored.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::uint64_t>(info.st_size) == entry.size_bytes;
      if (intact) continue;
      if (wrong++ == 0) first = entry.relative_path;
    }
    if (wrong > 0)
      return fail(fmt::format("驗證發現 {} 個檔案遺失或大小不符（第一個：{}）", wrong, first));
    return fmt::format("已核對版本 {} 的 {} 個檔案：皆存在且大小相符（一般複本不含校驗碼）",
                       record.id, record.files.size());
  }

  Result<std::string> restore_file(const FileRestore& in,
                                   std::string_view file_name) const override {
    std::error_code error;
    fs::path source = fs::path(in.record.storage_dir) / std::string(in.relative_path);
    if (in.components.empty() || !fs::is_regular_file(source, error))
      return fail(fmt::format("快照中找不到該檔案：{}", in.relative_path));
    if (auto copy = copy_file_into(in.parent, in.name, source))
      return fail(fmt::format("還原檔案 {} 失敗：{}", in.relative_path, copy.message()));
    return fmt::format("已還原單一檔案「{}」至 {}", file_name, path_text(in.destination));
  }

  Result<void> extract_file(const FileRestore& in) const override {
    std::error_code error;
    fs::path source = fs::path(in.record.storage_dir) / std::string(in.relative_path);
    if (!fs::is_regular_file(source, error))
      return fail(fmt::format("快照中找不到該檔案：{}", in.relative_path));
    if (auto copy = copy_file_into(in.parent, in.name, source, OnExisting::keep))
      return fail(fmt::format("準備預覽檔案失敗：{}", copy.message()));
    return {};
  }

  bool delete_version(const fs::path& data_dir, std::string_view profile_id,
                      std::string_view target_type, std::string_view target_path,
                      const SnapshotRecord& record, const StorageTools&) const override {
    if (!is_single_path_component(profile_id) || !is_single_path_component(record.id)) return false;
    std::error_code ignored;
    fs::remove_all(snapshots_dir(data_dir, profile_id) / record.id, ignored);
    std::string_view trimmed = trim(target_path);
    if ((target_type == "local" || target_type == "nas") && !trimmed.empty())
      fs::remove_all(fs::path(trimmed) / "Shorewatch" / std::string(profile_id) / record.id,
                     ignored);
    return false;
  }

  void compact(const fs::path&, std::string_view, const StorageTools&) const override {}
};

}  // namespace

const Engine& copy_engine() {
  static const CopyEngine engine;
  return engine;
}

}  // namespace hk
