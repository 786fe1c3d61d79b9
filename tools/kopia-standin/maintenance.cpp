#include "maintenance.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "content_store.h"
#include "manifest.h"
#include "objects.h"

namespace hk::standin {

namespace {

// Collects every chunk the snapshots reach. A listing or chunk list that is damaged or
// gone only ends the trace below it (nothing there can be located any more); a failure
// of the storage itself ends the whole run.
class Tracer {
 public:
  Tracer(ContentStore& store, const std::function<void(const std::string&)>& warn)
      : store_(store), warn_(warn) {}

  Result<> trace_snapshot(const SnapshotManifest& m) {
    snapshot_ = m.id;
    return trace_directory(m.root_object);
  }

  const ContentSet& reached() const { return reached_; }

 private:
  // Whether a failed read of `id` was damage (then the trace goes on) or the storage's.
  Result<> tolerate(const ContentId& id, const std::string& error) {
    if (store_.contains(id) && !store_.was_dropped(id)) return fail(error);
    warn_(fmt::format("snapshot {} is damaged: {}", snapshot_, error));
    return {};
  }

  Result<> trace_directory(const std::string& object) {
    auto ref = parse_object_id(object);
    if (!ref) return fail("a snapshot names a bad object id");
    if (!reached_.insert(ref->content).second) return {};  // identical folder seen already
    auto dir = read_directory_object(store_, object);
    if (!dir) return tolerate(ref->content, dir.error());
    for (const DirEntry& e : dir->entries) {
      if (e.type == EntryType::kDirectory) {
        if (auto traced = trace_directory(e.object); !traced) return traced;
      } else if (e.type == EntryType::kFile) {
        auto file = parse_object_id(e.object);
        if (!file) continue;
        auto ids = file_object_contents(store_, e.object);
        if (!ids) {
          reached_.insert(file->content);
          if (auto ok = tolerate(file->content, ids.error()); !ok) return ok;
          continue;
        }
        reached_.insert(ids->begin(), ids->end());
      }
    }
    return {};
  }

  ContentStore& store_;
  const std::function<void(const std::string&)>& warn_;
  std::string snapshot_;
  ContentSet reached_;
};

struct PackUse {
  std::uint64_t size = 0;  // as listed
  std::uint64_t live_bytes = 0;
  std::vector<ContentId> live;
  std::vector<ContentId> dead;
};

// Deletes `names`, counting what goes.
Result<> delete_blobs(Backend& backend, const std::vector<std::string>& names,
                      const std::map<std::string, std::uint64_t>& sizes, MaintenanceStats& stats) {
  for (const auto& name : names) {
    if (auto removed = backend.remove(name); !removed) return removed;
    ++stats.packs_deleted;
    if (auto it = sizes.find(name); it != sizes.end()) stats.bytes_freed += it->second;
  }
  return {};
}

Result<> delete_names(Backend& backend, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto removed = backend.remove(name); !removed) return removed;
  }
  return {};
}

}  // namespace

Result<MaintenanceStats> run_maintenance(const Repository& repo, bool full,
                                         const std::function<void(const std::string&)>& warn) {
  MaintenanceStats stats;
  Backend& backend = repo.backend();
  auto leftovers = backend.remove_leftovers();
  if (!leftovers) return std::unexpected(leftovers.error());
  stats.leftovers_removed = *leftovers;

  ContentStore store(backend, repo.keys(), repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());
  for (const auto& line : store.warnings()) warn(line);
  const auto& sizes = store.listed_packs();

  auto manifests = load_manifests(repo);
  if (!manifests) return std::unexpected(manifests.error());
  for (const auto& damaged : manifests->damaged) {
    warn(
        fmt::format("kept every chunk, since a damaged snapshot may reach any of them ({}); "
                    "delete it with `snapshot delete <id> --delete` to free its space",
                    damaged));
  }
  const bool keep_all = !manifests->damaged.empty();
  Tracer tracer(store, warn);
  if (!keep_all) {
    for (const auto& m : manifests->snapshots) {
      if (auto traced = tracer.trace_snapshot(m); !traced) return std::unexpected(traced.error());
    }
  }

  std::map<std::string, PackUse> packs;
  for (const auto& [name, size] : sizes) packs[name].size = size;
  std::vector<std::string> unindexed;
  for (const auto& [id, where] : store.index()) {
    PackUse& use = packs[where.pack];
    if (keep_all || tracer.reached().contains(id)) {
      use.live_bytes += where.length;
      use.live.push_back(id);
    } else {
      use.dead.push_back(id);
    }
  }
  std::vector<std::string> fully_dead;
  std::vector<std::string> rewrite;
  for (const auto& [name, use] : packs) {
    if (!sizes.contains(name)) continue;
    if (use.live.empty() && use.dead.empty()) {
      // No readable index names it: data of a run that failed or was killed before its
      // index, or of an index blob that no longer opens. Nothing can locate it.
      unindexed.push_back(name);
    } else if (use.live.empty()) {
      fully_dead.push_back(name);
    } else if (use.size > use.live_bytes && (full || use.live_bytes < use.size - use.live_bytes)) {
      rewrite.push_back(name);
    }
  }
  // Nothing has to be written for these to go.
  if (auto deleted = delete_blobs(backend, unindexed, sizes, stats); !deleted) {
    return std::unexpected(deleted.error());
  }

  // The first merged index leaves out the packs that go whole; their deletion waits for it,
  // so that no index names a deleted pack, unless the storage has no room to write it.
  for (const auto& name : fully_dead) {
    for (const ContentId& id : packs[name].dead) store.forget(id);
    stats.chunks_dropped += packs[name].dead.size();
  }
  std::vector<std::string> superseded = store.loaded_index_blobs();
  for (const auto& name : store.damaged_index_blobs()) superseded.push_back(name);
  for (const auto& name : store.loaded_drop_records()) superseded.push_back(name);
  const bool merge = store.loaded_index_blobs().size() > 1 || !fully_dead.empty() ||
                     !store.damaged_index_blobs().empty() || !store.loaded_drop_records().empty() ||
                     !store.repairs().empty();
  if (merge) {
    auto merged = store.write_full_index();
    if (!merged && !fully_dead.empty()) {
      // The packs no snapshot reaches go first; an index entry left naming one costs the
      // next run a drop of a chunk nothing uses.
      if (auto deleted = delete_blobs(backend, fully_dead, sizes, stats); !deleted) {
        return std::unexpected(deleted.error());
      }
      fully_dead.clear();
      store.clear_storage_error();
      merged = store.write_full_index();
    }
    if (!merged) return std::unexpected(merged.error());
    if (auto removed = delete_names(backend, superseded); !removed) {
      return std::unexpected(removed.error());
    }
    stats.indexes_merged = superseded.size();
  }
  if (auto deleted = delete_blobs(backend, fully_dead, sizes, stats); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (rewrite.empty()) return stats;

  // Packs partly in use: their live chunks move to new packs, from a store that sees the
  // merged index, so that a failure here can take back exactly what this pass wrote.
  ContentStore second(backend, repo.keys(), repo.format().pack_size);
  if (auto loaded = second.load_index(); !loaded) return std::unexpected(loaded.error());
  auto undo = [&](const std::string& error) -> std::unexpected<std::string> {
    second.discard_written();
    return fail(error);
  };
  for (const auto& name : rewrite) {
    for (const ContentId& id : packs[name].live) {
      if (auto moved = second.relocate(id); !moved) {
        if (!second.was_dropped(id)) return undo(moved.error());
        warn(fmt::format("dropped a damaged chunk while rewriting: {}", moved.error()));
      }
    }
    for (const ContentId& id : packs[name].dead) second.forget(id);
    stats.chunks_dropped += packs[name].dead.size();
  }
  if (auto flushed = second.flush(); !flushed) return undo(flushed.error());
  auto merged = second.write_full_index();
  if (!merged) return undo(merged.error());
  std::vector<std::string> old = second.loaded_index_blobs();
  for (const auto& name : second.written_index_blobs()) {
    if (name != *merged) old.push_back(name);
  }
  if (auto removed = delete_names(backend, old); !removed) return std::unexpected(removed.error());
  for (const auto& name : rewrite) {
    if (auto removed = backend.remove(name); !removed) return std::unexpected(removed.error());
    ++stats.packs_deleted;
    ++stats.packs_rewritten;
    stats.bytes_freed += packs[name].size - packs[name].live_bytes;
  }
  return stats;
}

}  // namespace hk::standin
