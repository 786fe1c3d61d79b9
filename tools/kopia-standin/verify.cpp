/*
 * Verification runs in two stages over one content store. A first walk of the targets' trees reads
 * the listings and chunk lists, reports what is missing or inconsistent, and gathers the indexed
 * data chunks the files need. Those chunks are grouped by pack, and a random share of the packs is
 * read back on a worker pool, which fills a map of damaged chunks. If that map is not empty, a
 * second walk turns chunk ids into file paths. Drops are recorded last, after the reads that can
 * cause them.
 */
#include "verify.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "content_store.h"
#include "objects.h"
#include "work_pool.h"

namespace hk::standin {

namespace {

// Walks the trees of the targets once, reading every listing and chunk list, and hands
// each file with its chunks to `on_file`. Identical folders (one listing id) are walked
// once across all targets.
class TreeWalk {
 public:
  using FileVisitor = std::function<void(const VerifyTarget&, const std::string& path,
                                         const DirEntry&, const FileChunks&)>;

  // With `report` false the walk still visits files but adds no problems or counts, so a repeat
  // walk does not report the same findings twice.
  TreeWalk(ContentStore& store, VerifyOutcome& outcome, bool report)
      : store_(store), outcome_(outcome), report_(report) {}

  void walk(const VerifyTarget& target, const FileVisitor& on_file) {
    walk_directory(target, target.root_object, "", on_file);
  }

 private:
  void problem(const VerifyTarget& target, const std::string& path, std::string what) {
    if (!report_) return;
    outcome_.problems.push_back(
        {target.snapshot_id.empty() ? target.root_object : target.snapshot_id, path,
         std::move(what)});
  }

  // Depth-first. A listing that cannot be parsed or read is reported at its own path and ends only
  // that branch; its siblings are still walked.
  void walk_directory(const VerifyTarget& target, const std::string& object,
                      const std::string& path, const FileVisitor& on_file) {
    auto ref = parse_object_id(object);
    if (!ref) return problem(target, path, fmt::format("{} is not an object id", object));
    // Marked before reading, so a damaged listing shared by several snapshots is reported once,
    // under the first target that reaches it.
    if (!visited_.insert(ref->content).second) return;
    auto dir = read_directory_object(store_, object);
    if (!dir) return problem(target, path, dir.error());
    if (report_) ++outcome_.directories;
    for (const DirEntry& e : dir->entries) {
      std::string child = path.empty() ? e.name : path + "/" + e.name;
      if (e.type == EntryType::kDirectory) {
        walk_directory(target, e.object, child, on_file);
      } else if (e.type == EntryType::kFile) {
        // Counted before its chunk list is read, so a file whose list is unreadable counts too,
        // though it never reaches `on_file`.
        if (report_) ++outcome_.files;
        auto chunks = file_object_chunks(store_, e.object, e.size);
        if (!chunks) {
          problem(target, child, chunks.error());
          continue;
        }
        // Chunk lengths of 4, 4 and 2 bytes must match a listed size of 10. A mismatch is
        // reported, yet the file still goes to `on_file`, so its chunks can be read.
        std::uint64_t total = 0;
        for (const auto& [id, length] : chunks->data) total += length;
        if (total != e.size) {
          problem(target, child,
                  fmt::format("its chunks hold {} bytes, its listing says {}", total, e.size));
        }
        // One problem per file is enough: the loop stops at the first chunk absent from the index.
        for (const auto& [id, length] : chunks->data) {
          if (store_.contains(id)) continue;
          problem(target, child, store_.get(id).error());  // names why, reads nothing
          break;
        }
        on_file(target, child, e, *chunks);
      }
    }
  }

  ContentStore& store_;
  VerifyOutcome& outcome_;
  bool report_;
  ContentSet visited_;
};

}  // namespace

Result<VerifyOutcome> verify_snapshots(const Repository& repo,
                                       const std::vector<VerifyTarget>& targets,
                                       double data_percent, std::size_t threads) {
  VerifyOutcome outcome;
  ContentStore store(repo.backend(), repo.keys(), repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());
  outcome.warnings = store.warnings();

  // Every data chunk the targets reach, with the length its file expects.
  std::unordered_map<ContentId, std::uint64_t, ContentIdHash> data;
  {
    TreeWalk walk(store, outcome, true);
    for (const VerifyTarget& target : targets) {
      walk.walk(target, [&](const VerifyTarget&, const std::string&, const DirEntry&,
                            const FileChunks& chunks) {
        for (const auto& [id, length] : chunks.data) {
          // Absent chunks were already reported by the walk. For a chunk shared by several files,
          // emplace keeps the first length seen.
          if (store.contains(id)) data.emplace(id, length);
        }
      });
    }
  }

  std::map<std::string, std::vector<ContentId>> by_pack;
  for (const auto& [id, length] : data) {
    if (auto it = store.index().find(id); it != store.index().end()) {
      by_pack[it->second.pack].push_back(id);
    }
  }
  std::vector<std::string> packs;
  for (const auto& [name, ids] : by_pack) packs.push_back(name);
  outcome.data_packs = packs.size();
  std::size_t chosen = 0;
  if (data_percent > 0 && !packs.empty()) {
    // Rounded up, so a small share still reads something: 25 packs at 10 % give 2.5, so 3 are
    // read. The clamp keeps the count between one pack and all of them.
    chosen = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(static_cast<double>(packs.size()) * data_percent / 100)),
        1, packs.size());
    std::mt19937_64 rng(std::random_device{}());
    // After the shuffle the first `chosen` names are a random sample without repeats.
    std::shuffle(packs.begin(), packs.end(), rng);
  }

  std::mutex mutex;
  std::map<ContentId, std::string> damaged;  // guarded by mutex
  std::optional<std::string> storage_error;  // guarded by mutex
  {
    // The jobs use the mutex and maps above by reference, so the pool is declared after them and
    // is gone before they are.
    WorkPool pool(threads, 4 * std::max<std::size_t>(threads, 1));
    for (std::size_t i = 0; i < chosen; ++i) {
      for (const ContentId& id : by_pack[packs[i]]) {
        pool.submit([&, id] {
          // Read outside the mutex, so workers fetch in parallel and take turns only to note
          // results.
          auto plain = store.get(id);
          std::lock_guard guard(mutex);
          if (!plain) {
            // A chunk that stays indexed failed to be read, not to be checked.
            if (store.was_dropped(id)) {
              damaged.emplace(id, plain.error());
            } else if (!storage_error) {
              storage_error = plain.error();
            }
            return;
          }
          ++outcome.chunks_read;
          outcome.bytes_read += plain->size();
          // A chunk can pass the store's checks and still have the wrong length for its file.
          // `data` is not changed while jobs run.
          if (const std::uint64_t expected = data.at(id); plain->size() != expected) {
            damaged.emplace(id, fmt::format("content {} holds {} bytes, its file expects {}",
                                            content_id_hex(id), plain->size(), expected));
          }
        });
      }
    }
    pool.wait();
  }
  // A storage failure ends the run here, before `record_drops`, and the caller gets the error
  // instead of an outcome.
  if (storage_error) return fail(*storage_error);
  outcome.data_packs_read = chosen;

  if (!damaged.empty()) {
    // Which files hold the damaged chunks: a second walk, listings only.
    VerifyOutcome unused;
    // Needs a fresh TreeWalk: the first one has every folder it reached marked as visited and
    // would skip them all. The separate outcome keeps the counts from the first walk.
    TreeWalk walk(store, unused, false);
    for (const VerifyTarget& target : targets) {
      walk.walk(target, [&](const VerifyTarget& t, const std::string& path, const DirEntry&,
                            const FileChunks& chunks) {
        for (const auto& [id, length] : chunks.data) {
          if (auto it = damaged.find(id); it != damaged.end()) {
            outcome.problems.push_back(
                {t.snapshot_id.empty() ? t.root_object : t.snapshot_id, path, it->second});
            // A file with several damaged chunks is listed once, with the first one's error.
            break;
          }
        }
      });
    }
  }
  for (const Repair& r : store.repairs()) {
    if (!r.chunks.empty()) {
      outcome.warnings.push_back(
          fmt::format("{} chunks left the index: {}", r.chunks.size(), r.detail));
    }
  }
  // Failing to record is only a warning, so the problems found still reach the caller.
  if (auto recorded = store.record_drops(); !recorded) {
    outcome.warnings.push_back(fmt::format(
        "the damage found could not be recorded, so the next snapshot may not store that data "
        "again: {}",
        recorded.error()));
  }
  return outcome;
}

}  // namespace hk::standin
