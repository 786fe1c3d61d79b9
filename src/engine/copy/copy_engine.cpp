#include "engine/copy/copy_engine.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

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

  Result<std::uint64_t> restore_version(const VersionRestore& in) const override {
    return restore_copy_version(in);
  }

  std::string_view restore_tag() const override { return ""; }

  Result<std::string> restore_file(const FileRestore& in,
                                   std::string_view file_name) const override {
    std::error_code error;
    fs::path source = fs::path(in.record.storage_dir) / join_components(in.components);
    if (in.components.empty() || !fs::is_regular_file(source, error))
      return fail(fmt::format("快照中找不到該檔案：{}", in.relative_path));
    if (auto copy = copy_file_into(in.parent, in.name, source))
      return fail(fmt::format("還原檔案 {} 失敗：{}", in.relative_path, copy.message()));
    return fmt::format("已還原單一檔案「{}」至 {}", file_name, path_text(in.destination));
  }

  Result<void> extract_file(const FileRestore& in) const override {
    std::error_code error;
    fs::path source = fs::path(in.record.storage_dir) / join_components(in.components);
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
    // Removes the version's own names only: a file it shares with another version stays there.
    remove_tree(snapshots_dir(data_dir, profile_id) / record.id);
    std::string_view trimmed = trim(target_path);
    if ((target_type == "local" || target_type == "nas") && !trimmed.empty())
      remove_tree(fs::path(trimmed) / "Shorewatch" / std::string(profile_id) / record.id);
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
