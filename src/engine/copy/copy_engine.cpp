#include "engine/copy/copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/text.h"
#include "versions/index.h"
#include "versions/version_paths.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// A file descriptor closed on destruction.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Where a version's copies are kept: data dir / "snapshots" / profile / version id / "files",
// built from the names alone. The record's storage_dir is text from an index file and never
// chooses the folder.
fs::path stored_files_path(const fs::path& data_dir, std::string_view profile_id,
                           const SnapshotRecord& record) {
  return snapshots_dir(data_dir, profile_id) / record.id / "files";
}

std::string missing_storage_error(const fs::path& data_dir, std::string_view profile_id,
                                  const SnapshotRecord& record) {
  return fmt::format("快照實體檔案目錄遺失：{}",
                     path_text(stored_files_path(data_dir, profile_id, record)));
}

std::string mismatch_error(std::string_view relative_path) {
  return fmt::format("快照實體檔案與紀錄不符：{}", lossy_utf8(relative_path));
}

// The folder of the version's copies, opened one folder at a time below the data directory
// without following a link: a version folder replaced by a link is no version.
Result<FolderHandle> open_stored_files(const fs::path& data_dir, std::string_view profile_id,
                                       const SnapshotRecord& record) {
  if (!is_single_path_component(profile_id) || !is_single_path_component(record.id))
    return fail(missing_storage_error(data_dir, profile_id, record));
  auto data = FolderHandle::open(data_dir);
  if (!data) return fail(missing_storage_error(data_dir, profile_id, record));
  auto files = open_folder_below(*data, {"snapshots", std::string(profile_id), record.id, "files"});
  if (!files) return fail(missing_storage_error(data_dir, profile_id, record));
  return std::move(*files);
}

// The stored copy of `entry`, opened without following a link; nothing when it is missing.
// A copy that is not a regular file of the recorded size is refused: it is not what the
// version holds.
Result<std::optional<OpenFile>> open_stored_copy(const FolderHandle& files,
                                                 const std::vector<std::string>& components,
                                                 const SnapshotFileEntry& entry) {
  auto parent = open_parent_folder(files, components, false);
  if (!parent && parent.error().through_link) return fail(mismatch_error(entry.relative_path));
  if (!parent) return std::optional<OpenFile>();
  int fd = ::openat(parent->fd(), components.back().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OpenFile>();
    return fail(mismatch_error(entry.relative_path));
  }
  OpenFile copy(fd);
  struct stat info;
  if (::fstat(copy.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != entry.size_bytes)
    return fail(mismatch_error(entry.relative_path));
  return std::optional<OpenFile>(std::move(copy));
}

// The record's entry for `components`, or nothing.
const SnapshotFileEntry* entry_of(const SnapshotRecord& record,
                                  const std::vector<std::string>& components) {
  std::string joined = join_components(components);
  for (const SnapshotFileEntry& entry : record.files)
    if (entry.relative_path == joined) return &entry;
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

  // Every copy that is there must be the one recorded; a missing one is left out of the
  // restore, as it would be later.
  Result<void> check_restorable(const VersionRestore& in) const override {
    FolderHandle files(-1);
    HK_ASSIGN_OR_RETURN(files, open_stored_files(in.data_dir, in.profile_id, in.record));
    for (size_t i = 0; i < in.record.files.size(); ++i)
      HK_RETURN_IF_ERROR(open_stored_copy(files, in.paths[i], in.record.files[i]));
    return {};
  }

  Result<std::uint64_t> restore_version(const VersionRestore& in) const override {
    const SnapshotRecord& record = in.record;
    FolderHandle files(-1);
    HK_ASSIGN_OR_RETURN(files, open_stored_files(in.data_dir, in.profile_id, record));
    auto root = FolderHandle::open(in.target);
    if (!root) return fail(fmt::format("建立還原子目錄失敗：{}", root.error().message()));
    std::uint64_t restored = 0, done_bytes = 0;
    for (size_t i = 0; i < record.files.size(); ++i) {
      const SnapshotFileEntry& entry = record.files[i];
      std::optional<OpenFile> source;
      HK_ASSIGN_OR_RETURN(source, open_stored_copy(files, in.paths[i], entry));
      if (!source) continue;  // a stored copy that went missing: the others are still restored
      auto parent = open_parent_folder(*root, in.paths[i], true);
      if (!parent && parent.error().through_link)
        return fail(link_on_path_error(entry.relative_path));
      if (!parent)
        return fail(fmt::format("建立還原子目錄失敗：{}", parent.error().error.message()));
      if (auto copy = copy_open_file_into(*parent, in.paths[i].back(), source->fd))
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
    FolderHandle files(-1);
    HK_ASSIGN_OR_RETURN(files, open_stored_files(in.data_dir, in.profile_id, record));
    std::uint64_t wrong = 0;
    std::string first;
    for (const SnapshotFileEntry& entry : record.files) {
      auto components = version_path_components(entry.relative_path);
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

  Result<bool> delete_version(const fs::path& data_dir, std::string_view profile_id,
                              std::string_view target_type, std::string_view target_path,
                              const SnapshotRecord& record, const StorageTools&) const override {
    if (!is_single_path_component(profile_id) || !is_single_path_component(record.id))
      return fail(fmt::format("刪除版本 {} 失敗：識別碼無效", lossy_utf8(record.id)));
    std::error_code error;
    fs::remove_all(snapshots_dir(data_dir, profile_id) / record.id, error);
    if (error)
      return fail(fmt::format("刪除版本 {} 失敗：{}", lossy_utf8(record.id), error.message()));
    // Copies that older versions kept on the destination itself; the version's own storage is
    // the folder above, so what cannot be removed here is left.
    std::string_view trimmed = trim(target_path);
    if ((target_type == "local" || target_type == "nas") && !trimmed.empty() &&
        trimmed.find('\0') == std::string_view::npos)
      fs::remove_all(fs::path(trimmed) / "Shorewatch" / std::string(profile_id) / record.id, error);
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
