#include "engine/copy/copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/copy/stored_tree.h"
#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"
#include "versions/version_paths.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// The record's entry stored at `components` (real bytes), or nothing.
const SnapshotFileEntry* entry_of(const SnapshotRecord& record,
                                  const std::vector<std::string>& components) {
  std::string joined = join_components(components);
  for (const SnapshotFileEntry& entry : record.files)
    if (entry.path_bytes ? raw_relative_path(entry) == joined : entry.relative_path == joined)
      return &entry;
  return nullptr;
}

// The stored copy of one file for a single-file restore or a preview.
Result<OpenFile> open_one_copy(const FileRestore& in) {
  auto files = open_stored_files(in.data_dir, in.profile_id, in.record);
  const SnapshotFileEntry* entry = entry_of(in.record, in.components);
  if (in.components.empty() || !files || entry == nullptr)
    return fail(fmt::format("快照中找不到該檔案：{}", in.relative_path));
  std::optional<OpenFile> copy;
  HK_ASSIGN_OR_RETURN(copy, open_stored_copy(*files, in.components, *entry));
  if (!copy) return fail(fmt::format("快照中找不到該檔案：{}", in.relative_path));
  return std::move(*copy);
}

class CopyEngine final : public Engine {
 public:
  std::string_view name() const override { return kCopyEngineName; }
  bool writes_only_changes() const override { return false; }

  Result<EngineRun> make_version(const EngineInput& input) const override {
    return make_copy_version(input);
  }

  std::uint64_t expected_new_bytes(const SnapshotRequest& request,
                                   const std::vector<ScannedFile>& scanned,
                                   std::uint64_t total) const override {
    return copy_expected_new_bytes(request, scanned, total);
  }

  // Every copy that is there must be the one recorded; a missing one is left out of the
  // restore, as it would be later.
  Result<void> check_restorable(const VersionRestore& in) const override {
    FolderHandle files(-1);
    HK_ASSIGN_OR_RETURN(files, open_stored_files(in.data_dir, in.profile_id, in.record));
    return check_stored_tree(files, RecordedFiles(in.record));
  }

  Result<std::uint64_t> restore_version(const VersionRestore& in) const override {
    return restore_copy_version(in);
  }

  bool holds_folder(const VersionRestore& in,
                    const std::vector<std::string>& components) const override {
    if (components.empty()) return true;
    auto files = open_stored_files(in.data_dir, in.profile_id, in.record);
    if (!files) return false;
    auto parent = open_parent_folder(*files, components, false);
    struct stat info;
    return parent &&
           ::fstatat(parent->fd(), components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
  }

  std::string_view restore_tag() const override { return ""; }

  // Plain copies carry no checksums: each stored copy is checked to be there, a regular
  // file, with the size its version recorded.
  Result<std::string> verify_version(const VersionCheck& in) const override {
    const SnapshotRecord& record = in.record;
    FolderHandle files(-1);
    HK_ASSIGN_OR_RETURN(files, open_stored_files(in.data_dir, in.profile_id, record));
    std::uint64_t wrong = 0;
    std::string first;
    for (const SnapshotFileEntry& entry : record.files) {
      auto components = version_path_components(raw_relative_path(entry));
      bool intact = components && !components->empty();
      if (intact) {
        auto copy = open_stored_copy(files, *components, entry);
        intact = copy && copy->has_value();
      }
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
    OpenFile source;
    HK_ASSIGN_OR_RETURN(source, open_one_copy(in));
    if (auto copy = copy_open_file_into(in.parent, in.name, source.fd))
      return fail(fmt::format("還原檔案 {} 失敗：{}", in.relative_path, copy.message()));
    return fmt::format("已還原單一檔案「{}」至 {}", file_name, path_text(in.destination));
  }

  Result<void> extract_file(const FileRestore& in) const override {
    OpenFile source;
    HK_ASSIGN_OR_RETURN(source, open_one_copy(in));
    if (auto copy = copy_open_file_into(in.parent, in.name, source.fd, OnExisting::keep))
      return fail(fmt::format("準備預覽檔案失敗：{}", copy.message()));
    return {};
  }

  // Removes the version's own names only: a file it shares with another version stays there
  // under that version's name. Its folders may be read-only (a copy keeps their modes) and
  // deeper than a path can name, so the removal goes through folder handles.
  Result<bool> delete_version(const fs::path& data_dir, std::string_view profile_id,
                              std::string_view target_type, std::string_view target_path,
                              const SnapshotRecord& record, const StorageTools&) const override {
    if (!is_single_path_component(profile_id) || !is_single_path_component(record.id))
      return fail(fmt::format("刪除版本 {} 失敗：識別碼無效", lossy_utf8(record.id)));
    if (std::error_code error = remove_tree(snapshots_dir(data_dir, profile_id) / record.id))
      return fail(fmt::format("刪除版本 {} 失敗：{}", lossy_utf8(record.id), error.message()));
    // Copies that older versions kept on the destination itself; the version's own storage is
    // the folder above, so what cannot be removed here is left.
    std::string_view trimmed = trim(target_path);
    if ((target_type == "local" || target_type == "nas") && !trimmed.empty())
      (void)remove_tree(fs::path(trimmed) / "Shorewatch" / std::string(profile_id) / record.id);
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
