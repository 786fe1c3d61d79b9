/*
 * Takes one snapshot from opening the source folder to recording its manifest, and separately
 * deletes the snapshots a policy no longer keeps. The new tree is written by a TreeWriter that is
 * given the listing of the latest snapshot with the same path, host and user, if it can be read.
 * The manifest is saved last, after the stored data has been flushed and the packs checked. Once
 * the writer exists, each failure passes through one lambda that abandons the writer and then
 * clears away what the run stored or says why it stays.
 */
#include "snapshot.h"
#include "fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "interrupt.h"
#include "retention.h"
#include "work_pool.h"

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string host_name() {
  // The zero fill and the size less one keep the last byte zero, so a name cut short still ends
  // properly.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::string user_name() {
  // The effective user counts, not the one who logged in. An id without an account gives a name
  // such as "uid1000".
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  return fmt::format("uid{}", ::geteuid());
}

// The latest readable snapshot of the same source, whose listings tell which files are
// unchanged. A damaged manifest is passed over with a warning.
Result<std::optional<SnapshotManifest>> previous_snapshot(const Repository& repo,
                                                          const SnapshotSource& source,
                                                          const WarningSink& warn) {
  auto all = load_manifests(repo);
  if (!all) return std::unexpected(all.error());
  for (const auto& damaged : all->damaged) warn(fmt::format("skipped a snapshot: {}", damaged));
  std::optional<SnapshotManifest> latest;
  for (auto& m : all->snapshots) {
    if (m.source.path == source.path && m.source.host == source.host &&
        m.source.user_name == source.user_name) {
      latest = std::move(m);  // oldest first
    }
  }
  return latest;
}

// Counts against the store as it stands at the call, so it belongs after the tree is written. If 5
// chunks were dropped and 3 of them are present again, the report says 5 and 3.
std::vector<RepairReport> repair_reports(const ContentStore& store) {
  std::vector<RepairReport> out;
  for (const Repair& r : store.repairs()) {
    RepairReport report{r.blob, r.problem, r.detail, r.chunks.size(), 0};
    for (const ContentId& id : r.chunks) report.stored_again += store.contains(id) ? 1 : 0;
    out.push_back(std::move(report));
  }
  return out;
}

}  // namespace

Result<SnapshotOutcome> create_snapshot(const Repository& repo, RepositoryLock& lock,
                                        const fs::path& source, const EffectivePolicy& policy,
                                        const std::string& description, const WarningSink& warn) {
  SnapshotManifest m;
  m.start_ns = now_ns();
  m.source = {host_name(), user_name(), source.string()};
  Fd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  // When the open fails, fstat is not reached, so errno still holds the reason of the open.
  // Reading the attributes through the descriptor ties them to the very folder that is walked.
  if (root.get() < 0 || ::fstat(root.get(), &st) != 0) {
    return fail(fmt::format("cannot snapshot \"{}\": {}", source.string(), std::strerror(errno)));
  }
  ContentStore store(repo.backend(), repo.keys(), repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());
  for (const auto& line : store.warnings()) warn(line);
  auto previous = previous_snapshot(repo, m.source, warn);
  if (!previous) return std::unexpected(previous.error());
  std::optional<Directory> previous_root;
  if (*previous) {
    // A previous listing that cannot be read is no error: the tree is then written without one to
    // compare with.
    if (auto read = read_directory_object(store, (*previous)->root_object)) {
      previous_root = std::move(*read);
    }
  }
  Chunker chunker = repo.chunker();
  const std::size_t workers = default_worker_count();
  // The pools and the store are declared before the writer that is given them, so they are
  // destroyed after it.
  WorkPool walk_pool(workers, 8 * workers);
  WorkPool pool(workers, 4 * workers);
  TreeWriter writer(store, chunker, policy, source, warn, walk_pool, pool,
                    *previous ? (*previous)->start_ns : 0);
  // What this run stored goes again when it fails, unless another process is in the
  // repository and may have taken chunks of it for its own snapshot.
  auto failed = [&](std::string error) -> std::unexpected<std::string> {
    writer.abandon();
    if (lock.try_exclusive()) {
      store.discard_written();
    } else {
      error +=
          " (what this run stored is left for maintenance: another process is using the "
          "repository)";
    }
    return fail(std::move(error));
  };
  auto tree = writer.write_tree(root.get(), st, previous_root ? &*previous_root : nullptr);
  if (!tree) return failed(tree.error());
  // These steps must precede the manifest: a saved manifest makes the snapshot visible, and from
  // then on its chunks have to be found.
  if (auto recorded = store.record_drops(); !recorded) return failed(recorded.error());
  if (auto flushed = store.flush(); !flushed) return failed(flushed.error());
  if (auto checked = store.check_packs(); !checked) return failed(checked.error());
  // The last point at which a stop request can still undo the run; past it the manifest is
  // written.
  if (stop_requested()) return failed(kStoppedMessage);

  // 16 random bytes make an id of 32 hex digits, with no need to ask the repository which ids are
  // taken.
  m.id = to_hex(random_bytes(16));
  m.description = description;
  m.root_name = source.filename().string();
  m.root_mode = st.st_mode & 07777;
  m.root_mtime_sec = st.st_mtim.tv_sec;
  m.root_mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  m.root_object = tree->first;
  m.summary = tree->second.summary;
  m.end_ns = now_ns();
  if (auto saved = save_manifest(repo, m); !saved) {
    return failed(fmt::format("cannot write to the repository in {}: {}", repo.backend().location(),
                              saved.error()));
  }
  // The manifest is moved out here, so nothing after this may use it. The repairs are counted
  // last, when the store holds what this run added.
  return SnapshotOutcome{std::move(m),          store.stats(),
                         writer.files_read(),   writer.files_unchanged(),
                         writer.take_skipped(), repair_reports(store)};
}

Result<std::vector<std::string>> apply_retention(const Repository& repo, const std::string& source,
                                                 const RetentionPolicy& retention,
                                                 const std::string& keep_id) {
  auto all = load_manifests(repo);
  if (!all) return std::unexpected(all.error());
  std::vector<SnapshotManifest> same_source;
  for (auto& m : all->snapshots) {
    if (m.source.path == source) same_source.push_back(std::move(m));
  }
  std::vector<std::string> deleted;
  for (const std::string& id : expired_snapshots(same_source, retention)) {
    // The spared snapshot still took part in the choice above, so it can fill a place that an
    // older one would have had. With each count at 0 it is the only one of the source left.
    if (id == keep_id) continue;
    // The first failure ends the work; snapshots deleted before it stay deleted and their ids are
    // not returned.
    if (auto removed = delete_manifest(repo, id); !removed) return std::unexpected(removed.error());
    deleted.push_back(id);
  }
  return deleted;
}

}  // namespace hk::standin
