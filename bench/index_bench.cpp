// Benchmarks of the source scan and the version index against references run on the same
// generated data in the same run: `find` for the scan, simdjson's own parse for the index.
// Prints ratios; never part of the tests. Usage: harborkeep_bench [work folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "operations/scan.h"
#include "support/process.h"
#include "testing/temp_dir.h"
#include "versions/index.h"
#include "versions/space.h"

namespace fs = std::filesystem;
using namespace hk;

namespace {

double best_seconds(int runs, const std::function<void()>& body) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void make_tree(const fs::path& root) {
  std::string content;
  for (int d = 0; d < 20000; ++d) {
    fs::path folder = root / fmt::format("group{:03}", d / 200) / fmt::format("folder{:05}", d);
    fs::create_directories(folder);
    for (int f = 0; f < 10; ++f) {
      content.assign(static_cast<size_t>((d * 10 + f) % 97), 'x');
      testing::write_text(folder / fmt::format("file{:02}.dat", f), content);
    }
  }
}

std::vector<SnapshotRecord> make_index_records() {
  std::vector<SnapshotRecord> records;
  for (int v = 0; v < 20; ++v) {
    SnapshotRecord r{
        .id = fmt::format("snap-20260101-{:06}-000", v),
        .profile_id = "prof-bench",
        .created_at = fmt::format("2026-01-01T{:02}:00:00+08:00", v),
        .engine = "kopia",
        .file_count = 50000,
        .total_bytes = 123456789,
        .storage_dir = "/Volumes/Disk/TidewatchRepo/prof-bench",
        .note = "AES-256 區塊去重與 zstd 壓縮｜存放於：/Volumes/Disk/TidewatchRepo/prof-bench",
        .kopia_snapshot_id = "k0123456789abcdef",
        .kopia_root_oid = "k89abcdef01234567"};
    for (int f = 0; f < 50000; ++f)
      r.files.push_back({fmt::format("Projects/group{:03}/folder{:05}/document-{:02}.dat", f / 2000,
                                     f / 10, f % 10),
                         static_cast<std::uint64_t>(f * 37 + v), "2026-01-01 09:30:00"});
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--list") {  // child: peak memory of one listing
    auto listed = list_snapshots(argv[2], "prof-bench");
    // The high-water mark of this program's own memory (the spawning parent's is not in it).
    std::string status = testing::read_text("/proc/self/status");
    size_t at = status.find("VmHWM:");
    std::printf("%lld\n", at == std::string::npos ? -1LL : std::atoll(status.c_str() + at + 6));
    return listed && listed->size() == 20 ? 0 : 1;
  }
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  auto free_space = query_available_space(base);
  if (!free_space || *free_space < 3ull * 1024 * 1024 * 1024) {
    std::fprintf(stderr, "bench: needs 3 GB free in %s\n", base.c_str());
    return 1;
  }
  fs::path work = base / fmt::format("hk-bench-{}", ::getpid());
  fs::create_directories(work);
  fs::path tree = work / "tree", data = work / "data";
  make_tree(tree);

  // Scan against find, both with a warm cache.
  Command find("/usr/bin/find");
  find.arg(tree.string()).arg("-printf").arg("%s %T@ %p\n").streams(Stdio::discard, Stdio::discard);
  (void)run_command(find);
  double find_s = best_seconds(3, [&] { (void)run_command(find); });
  size_t scanned = 0;
  double scan_s = best_seconds(3, [&] {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    (void)scan_source_files(tree, tree, {}, files, skipped);
    scanned = files.size();
  });

  // The index: write, read, and simdjson's raw parse of the same file.
  std::vector<SnapshotRecord> records = make_index_records();
  double save_s = best_seconds(3, [&] { (void)save_snapshot_index(data, "prof-bench", records); });
  fs::path index = snapshot_index_path(data, "prof-bench");
  double index_mb = static_cast<double>(fs::file_size(index)) / 1e6;
  records.clear();
  records.shrink_to_fit();
  double list_s = best_seconds(3, [&] { (void)list_snapshots(data, "prof-bench"); });
  // Whole reads: each run first gives the index another modification time, so that neither this
  // process's memory nor the layout file beside the index names it any more.
  auto retouch = [&] { fs::last_write_time(index, fs::file_time_type::clock::now()); };
  double summaries_s = best_seconds(3, [&] {
    retouch();
    (void)list_snapshot_summaries(data, "prof-bench");
  });
  double newest_s = best_seconds(3, [&] {
    retouch();
    (void)newest_snapshot(data, "prof-bench");
  });
  // The layout known: the last whole read left it in memory and beside the index.
  double summaries_known_s =
      best_seconds(3, [&] { (void)list_snapshot_summaries(data, "prof-bench"); });
  double newest_known_s = best_seconds(3, [&] { (void)newest_snapshot(data, "prof-bench"); });
  simdjson::dom::parser parser;
  double raw_s = best_seconds(3, [&] {
    simdjson::dom::element doc;
    if (parser.load(index.string()).get(doc)) std::abort();
  });
  Command child(fs::read_symlink("/proc/self/exe"));
  child.arg("--list").arg(data.string());
  auto listed = run_command(child);
  double peak_mb = listed ? std::atof(listed->out.c_str()) * 1024 / 1e6 : -1;
  double changed_s = best_seconds(3, [&] { (void)has_source_changed(data, "prof-bench", tree); });

  std::printf("files scanned: %zu; index: %.1f MB\n", scanned, index_mb);
  std::printf("scan %.3f s / find %.3f s = %.2f (goal <= 1.0)\n", scan_s, find_s, scan_s / find_s);
  std::printf("list_snapshots %.3f s / simdjson parse %.3f s = %.2f (goal <= 2.0)\n", list_s, raw_s,
              list_s / raw_s);
  std::printf(
      "list_snapshot_summaries %.3f s / simdjson parse = %.2f; newest_snapshot %.3f s = %.2f "
      "(whole reads)\n",
      summaries_s, summaries_s / raw_s, newest_s, newest_s / raw_s);
  std::printf("with the layout known: list_snapshot_summaries %.4f s, newest_snapshot %.3f s\n",
              summaries_known_s, newest_known_s);
  std::printf("list_snapshots peak memory %.0f MB = %.2f x file (goal <= 2.0)\n", peak_mb,
              peak_mb / index_mb);
  std::printf("save_snapshot_index %.0f MB/s (goal >= 300)\n", index_mb / save_s);
  std::printf("has_source_changed %.3f s / (scan + list) %.3f s = %.2f (goal <= 1.1)\n", changed_s,
              scan_s + list_s, changed_s / (scan_s + list_s));
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
