// Test fixtures for restores and previews: versions made for real (through the engine
// stand-in built beside the tests, or as plain copies laid out as the fallback engine does),
// a folder read back as data for comparing trees, and program finders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kopia/commands.h"
#include "engine/kopia/repository.h"
#include "operations/scan.h"
#include "state/app_state.h"
#include "targets/binaries.h"
#include "testing/temp_dir.h"
#include "versions/index.h"

namespace hk::testing {

// The engine stand-in the build puts beside the test binary.
inline std::filesystem::path standin_kopia() {
  return executable_dir().value_or(".") / "binaries" / "kopia";
}

// A finder that knows `kopia` only (nothing when it is empty).
inline BinaryFinder kopia_at(std::optional<std::filesystem::path> kopia) {
  return [kopia](std::string_view name) -> std::optional<std::filesystem::path> {
    if (name != "kopia") return std::nullopt;
    return kopia;
  };
}

// Appends `record` to the profile's index.
inline void add_version(const std::filesystem::path& data_dir, const SnapshotRecord& record) {
  auto versions = list_snapshots(data_dir, record.profile_id);
  versions->push_back(record);
  (void)save_snapshot_index(data_dir, record.profile_id, *versions);
}

inline std::vector<SnapshotFileEntry> scanned_entries(const std::filesystem::path& source) {
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  (void)scan_source_files(source, source, {}, files, skipped);
  sort_by_relative_path(files);
  std::vector<SnapshotFileEntry> entries;
  for (const ScannedFile& file : files) entries.push_back(file.entry);
  return entries;
}

inline SnapshotRecord version_record(const std::string& profile_id, const std::string& id,
                                     const std::filesystem::path& source, std::string engine) {
  SnapshotRecord record;
  record.id = id;
  record.profile_id = profile_id;
  record.created_at = "2026-01-01T10:00:00+08:00";
  record.engine = std::move(engine);
  record.files = scanned_entries(source);
  record.file_count = record.files.size();
  for (const SnapshotFileEntry& entry : record.files) record.total_bytes += entry.size_bytes;
  return record;
}

// A plain-copy version of `source` in the data directory, added to the index.
inline SnapshotRecord make_plain_version(const std::filesystem::path& data_dir,
                                         const std::string& profile_id, const std::string& id,
                                         const std::filesystem::path& source) {
  SnapshotRecord record = version_record(profile_id, id, source, "local-fallback");
  std::filesystem::path files = snapshots_dir(data_dir, profile_id) / id / "files";
  std::filesystem::create_directories(files);
  for (const SnapshotFileEntry& entry : record.files) {
    std::filesystem::create_directories((files / entry.relative_path).parent_path());
    std::filesystem::copy_file(source / entry.relative_path, files / entry.relative_path);
  }
  record.storage_dir = files.string();
  add_version(data_dir, record);
  return record;
}

// A version of `source` made by the engine stand-in in a repository of the data directory,
// added to the index. Empty record id on failure.
inline SnapshotRecord make_engine_version(const std::filesystem::path& data_dir,
                                          const std::string& profile_id, const std::string& id,
                                          const std::filesystem::path& source) {
  ::setenv("HARBORKEEP_STANDIN_CHEAP_KDF", "1", 1);
  SnapshotRecord record = version_record(profile_id, id, source, "kopia");
  auto setup = ensure_kopia_repository(standin_kopia(), data_dir, profile_id, source, "local", "");
  if (!setup) return {};
  auto profile = engine_profile(standin_kopia(), data_dir, profile_id);
  if (!profile) return {};
  auto output = run_command(kopia_snapshot_create_cmd(*profile, source));
  if (!output || !output->success()) return {};
  KopiaSnapshotOutput made = parse_snapshot_output(output->out);
  record.storage_dir = setup->location;
  record.kopia_snapshot_id = made.id;
  record.kopia_root_oid = made.root_object;
  add_version(data_dir, record);
  return record;
}

// Everything below `root`, links not followed: "f:<content>" for a file, "d" for a folder,
// "l:<target>" for a link.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      tree[relative] = "l:" + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[relative] = "d";
    else
      tree[relative] = "f:" + read_text(it->path());
  }
  return tree;
}

// An error-text expectation of the tables: exact, or a prefix when it ends with "*" (for texts
// that end with the system's own description).
inline void expect_error_text(const std::string& actual, const std::string& expected) {
  if (expected.ends_with("*"))
    EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 1))) << actual;
  else
    EXPECT_EQ(actual, expected);
}

// A one-profile state named "文件" protecting `source`, with the plain-copy version "v1" of it.
inline std::unique_ptr<AppState> state_with_plain_version(const std::filesystem::path& data_dir,
                                                          const std::string& profile_id,
                                                          const std::filesystem::path& source) {
  BackupProfile profile;
  profile.id = profile_id;
  profile.name = "文件";
  profile.source_path = source.string();
  auto state = std::make_unique<AppState>(data_dir, std::vector<BackupProfile>{profile});
  make_plain_version(state->data_dir, profile_id, "v1", source);
  return state;
}

}  // namespace hk::testing
