// Helper of bench/backup_bench.sh: makes the trees and the earlier versions, and runs one
// plain-copy backup through create_snapshot, printing its time and the process's peak memory.
//   backup_bench tree <dir> <files> <bytes per file> <files per folder>
//   backup_bench seed <data dir> <profile id> <source> <versions>
//   backup_bench backup <data dir> <profile id> <source> <target>
//   backup_bench list <data dir> <profile id>     (the index read alone, for comparison)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "operations/backup.h"
#include "operations/scan.h"
#include "support/text.h"
#include "support/time.h"
#include "versions/index.h"

namespace fs = std::filesystem;

namespace {

// Takes the peak resident memory, in KiB, from the VmHWM line of Linux's /proc/self/status.
// std::atol skips the blanks after the colon and stops at the unit. The kernel's mark does not
// fall when memory is freed, so a reading covers the whole life of the process up to then. Without
// that file or line the result is -1.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

int make_tree(const fs::path& dir, long files, long bytes, long per_folder) {
  std::string content(static_cast<size_t>(bytes), '\0');
  // A fixed starting state makes the bytes the same from run to run, so timings of different runs
  // compare the same trees.
  unsigned state = 12345;
  for (char& c : content) c = static_cast<char>(state = state * 1103515245 + 12345);
  for (long i = 0; i < files; ++i) {
    // File numbers run on across the folders: with 100 files per folder, file 250 becomes
    // d00002/f0000250.dat. per_folder must not be 0, as it divides here.
    fs::path folder = dir / fmt::format("d{:05}", i / per_folder);
    // True at the first file of a folder (200 for d00002 in that example), so the folder exists
    // before its files are opened.
    if (i % per_folder == 0) fs::create_directories(folder);
    content[0] = static_cast<char>(i);  // no two files alike at the start
    std::ofstream(folder / fmt::format("f{:07}.dat", i), std::ios::binary) << content;
  }
  return 0;
}

// Scans the source once and gives that one file list to all the versions, so the index grows with
// files times versions while no file content is copied.
int seed(const fs::path& data_dir, const std::string& profile, const fs::path& source,
         int versions) {
  std::vector<hk::ScannedFile> scanned;
  std::vector<std::string> skipped;
  if (auto scan = hk::scan_source_files(source, source, {}, scanned, skipped); !scan) {
    std::fprintf(stderr, "%s\n", scan.error().c_str());
    return 1;
  }
  hk::sort_by_relative_path(scanned);
  std::vector<hk::SnapshotRecord> records;
  auto now = hk::Clock::now();
  for (int v = 0; v < versions; ++v) {
    // Ages fall by a day per version: with 3 versions, v = 0 lies 72 hours back and v = 2 lies 24,
    // so the records run from oldest to newest.
    auto when = now - std::chrono::hours(24 * (versions - v));
    hk::SnapshotRecord r{.id = "snap-seed-" + std::to_string(v),
                         .profile_id = profile,
                         .created_at = hk::rfc3339_local(when),
                         .engine = "local-fallback",
                         .storage_dir = hk::path_text(data_dir / "snapshots" / profile / "x"),
                         .note = "seed"};
    // Entries are copied, not moved, because the next version needs the same list again.
    for (const auto& file : scanned) {
      r.files.push_back(file.entry);
      r.total_bytes += file.entry.size_bytes;
    }
    r.file_count = r.files.size();
    records.push_back(std::move(r));
  }
  if (auto saved = hk::save_snapshot_index(data_dir, profile, records); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}

int backup(const fs::path& data_dir, const std::string& profile, const fs::path& source,
           const std::string& target) {
  // Read before the work, since the later peak includes whatever start-up had already used: 9000
  // at the start and 30000 at the end mean the backup raised the peak by 21000 KiB.
  long before = peak_kib();
  auto start = std::chrono::steady_clock::now();
  auto record = hk::create_snapshot(hk::SnapshotRequest{.data_dir = data_dir,
                                                        .profile_id = profile,
                                                        .source_path = source.string(),
                                                        .target_type = "local",
                                                        .target_path = target,
                                                        .max_snapshots = std::nullopt});
  // The clock is read before the error check and the printing, so neither counts in the time.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!record) {
    std::fprintf(stderr, "%s\n", record.error().c_str());
    return 1;
  }
  std::printf("seconds %.3f files %llu engine %s peak_kib %ld start_kib %ld\n", seconds,
              static_cast<unsigned long long>(record->file_count), record->engine.c_str(),
              peak_kib(), before);
  return 0;
}

// Prints the same two memory marks as backup, which shows how much of a backup's peak reading the
// index alone would account for.
int list(const fs::path& data_dir, const std::string& profile) {
  long before = peak_kib();
  auto versions = hk::list_snapshots(data_dir, profile);
  if (!versions) {
    std::fprintf(stderr, "%s\n", versions.error().c_str());
    return 1;
  }
  std::printf("versions %zu peak_kib %ld start_kib %ld\n", versions->size(), peak_kib(), before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // The count includes the mode word. A known mode with the wrong count falls through to the usage
  // line and status 2, while an operation that fails gives 1.
  if (a.size() == 5 && a[0] == "tree")
    return make_tree(a[1], std::stol(a[2]), std::stol(a[3]), std::stol(a[4]));
  if (a.size() == 5 && a[0] == "seed") return seed(a[1], a[2], a[3], std::stoi(a[4]));
  if (a.size() == 5 && a[0] == "backup") return backup(a[1], a[2], a[3], a[4]);
  if (a.size() == 3 && a[0] == "list") return list(a[1], a[2]);
  std::fprintf(stderr, "usage: see the header of bench/backup_bench.cpp\n");
  return 2;
}
