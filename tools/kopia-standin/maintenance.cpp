#include "maintenance.h"

#include <map>
#include <unordered_set>

#include "content_store.h"
#include "manifest.h"
#include "objects.h"

namespace hk::standin {

namespace {

using ContentSet = std::unordered_set<ContentId, ContentIdHash>;

class Tracer {
 public:
  explicit Tracer(ContentStore& store) : store_(store) {}

  Result<> trace_directory(const std::string& object) {
    auto ref = parse_object_id(object);
    if (!ref) return fail("a snapshot names a bad object id");
    if (!reached_.insert(ref->content).second) return {};  // identical folder seen already
    auto dir = read_directory_object(store_, object);
    if (!dir) return std::unexpected(dir.error());
    for (const DirEntry& e : dir->entries) {
      if (e.type == EntryType::kDirectory) {
        if (auto traced = trace_directory(e.object); !traced) return traced;
      } else if (e.type == EntryType::kFile) {
        auto ids = file_object_contents(store_, e.object);
        if (!ids) return std::unexpected(ids.error());
        reached_.insert(ids->begin(), ids->end());
      }
    }
    return {};
  }

  const ContentSet& reached() const { return reached_; }

 private:
  ContentStore& store_;
  ContentSet reached_;
};

struct PackUse {
  std::uint64_t live_bytes = 0;
  std::uint64_t dead_bytes = 0;
  std::vector<ContentId> live;
  std::vector<ContentId> dead;
};

}  // namespace

Result<MaintenanceStats> run_maintenance(const Repository& repo, bool full) {
  MaintenanceStats stats;
  Backend& backend = repo.backend();
  auto leftovers = backend.remove_leftovers();
  if (!leftovers) return std::unexpected(leftovers.error());
  stats.leftovers_removed = *leftovers;

  ContentStore store(backend, repo.keys(), repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());
  auto manifests = load_manifests(repo);
  if (!manifests) return std::unexpected(manifests.error());
  Tracer tracer(store);
  for (const auto& m : *manifests) {
    if (auto traced = tracer.trace_directory(m.root_object); !traced) {
      return std::unexpected(traced.error());
    }
  }

  std::map<std::string, PackUse> packs;
  for (const auto& [id, where] : store.index()) {
    PackUse& use = packs[where.pack];
    if (tracer.reached().contains(id)) {
      use.live_bytes += where.length;
      use.live.push_back(id);
    } else {
      use.dead_bytes += where.length;
      use.dead.push_back(id);
    }
  }
  auto stored_packs = backend.list(std::string(1, kPackPrefix));
  if (!stored_packs) return std::unexpected(stored_packs.error());

  std::vector<std::string> doomed;
  for (const BlobInfo& pack : *stored_packs) {
    auto it = packs.find(pack.name);
    if (it == packs.end()) {
      // Stored by a snapshot that died before writing its index: nothing can reach it.
      doomed.push_back(pack.name);
      stats.bytes_freed += pack.size;
      continue;
    }
    PackUse& use = it->second;
    if (use.dead.empty()) continue;
    const bool rewrite = !use.live.empty() && (full || use.live_bytes < use.dead_bytes);
    if (!use.live.empty() && !rewrite) continue;
    for (const ContentId& id : use.live) {
      if (auto moved = store.relocate(id); !moved) return std::unexpected(moved.error());
    }
    if (rewrite) ++stats.packs_rewritten;
    doomed.push_back(pack.name);
    stats.bytes_freed += use.dead_bytes;
  }
  for (const auto& [name, use] : packs) {
    // Only chunks whose pack goes away leave the index; the others cost nothing to keep.
    bool going = std::find(doomed.begin(), doomed.end(), name) != doomed.end();
    if (!going) continue;
    for (const ContentId& id : use.dead) {
      store.forget(id);
      ++stats.chunks_dropped;
    }
  }
  if (auto flushed = store.flush(); !flushed) return std::unexpected(flushed.error());

  std::vector<std::string> old_indexes = store.loaded_index_blobs();
  for (const auto& name : store.written_index_blobs()) old_indexes.push_back(name);
  if (old_indexes.size() > 1 || stats.chunks_dropped > 0) {
    auto merged = store.write_full_index();
    if (!merged) return std::unexpected(merged.error());
    for (const auto& name : old_indexes) {
      if (auto removed = backend.remove(name); !removed) return std::unexpected(removed.error());
    }
    stats.indexes_merged = old_indexes.size();
  }
  for (const auto& name : doomed) {
    if (auto removed = backend.remove(name); !removed) return std::unexpected(removed.error());
    ++stats.packs_deleted;
  }
  return stats;
}

}  // namespace hk::standin
