/*
 * Chooses the engine for a stored version from its record, or for a new one from what the finder
 * returns, and passes the storage work on to it. Deleting goes through the record's own engine,
 * while compaction goes straight to Kopia. The table at the end bundles these functions with the
 * host's own lookups, so that callers can be handed all of them as one value.
 */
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

// Plain copies share their unchanged files between versions; what the engine stores is
// counted by its recorded size.
std::uint64_t bytes_freed_by_deleting(const std::filesystem::path& data_dir,
                                      std::string_view profile_id,
                                      std::span<const SnapshotRecord> versions) {
  // Copies are collected and measured in one call because what one of them frees depends on which
  // others go with it. The pointers refer into `versions` and are used before this function
  // returns.
  std::vector<const SnapshotRecord*> copies;
  std::uint64_t freed = 0;
  for (const SnapshotRecord& record : versions) {
    // Compares addresses, so each accessor has to return the same engine object on every call.
    if (&engine_for(record) == &copy_engine())
      copies.push_back(&record);
    else
      freed += record.total_bytes;
  }
  return freed + copy_bytes_freed(data_dir, profile_id, copies);
}

void compact_repository(const std::filesystem::path& data_dir, std::string_view profile_id,
                        const StorageTools& tools) {
  kopia_engine().compact(data_dir, profile_id, tools);
}

const StorageTools& host_storage_tools() {
  // Built on the first call, once even with several threads, and kept until the program ends, so
  // the returned reference stays valid.
  static const StorageTools tools{
      .find_kopia = [] { return find_binary("kopia"); },
      .available_space =
          [](const std::filesystem::path& path) { return query_available_space(path); },
      .host = &platform::host_platform(),
      .delete_version = delete_version_storage,
      .compact = compact_repository,
      .freed_bytes = bytes_freed_by_deleting,
  };
  return tools;
}

}  // namespace hk
