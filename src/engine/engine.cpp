#include "engine/engine.h"

#include "engine/copy/copy_engine.h"
#include "engine/kopia/kopia_engine.h"
#include "versions/space.h"

namespace hk {

const Engine& engine_for(const SnapshotRecord& record) {
  if (record.engine == kKopiaEngineName) return kopia_engine();
  return copy_engine();
}

NewVersionEngine engine_for_new_versions(const BinaryFinder& find) {
  if (std::optional<std::filesystem::path> kopia = find("kopia"))
    return {kopia_engine(), std::move(*kopia)};
  return {copy_engine(), {}};
}

Result<bool> delete_version_storage(const std::filesystem::path& data_dir,
                                    std::string_view profile_id, std::string_view target_type,
                                    std::string_view target_path, const SnapshotRecord& record,
                                    const StorageTools& tools) {
  return engine_for(record).delete_version(data_dir, profile_id, target_type, target_path, record,
                                           tools);
}

void compact_repository(const std::filesystem::path& data_dir, std::string_view profile_id,
                        const StorageTools& tools) {
  kopia_engine().compact(data_dir, profile_id, tools);
}

const StorageTools& host_storage_tools() {
  static const StorageTools tools{
      .find_kopia = [] { return find_binary("kopia"); },
      .available_space =
          [](const std::filesystem::path& path) { return query_available_space(path); },
      .host = &platform::host_platform(),
      .delete_version = delete_version_storage,
      .compact = compact_repository,
  };
  return tools;
}

}  // namespace hk
