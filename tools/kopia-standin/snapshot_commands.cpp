/*
 * Carries out the snapshot and restore commands: each opens the connected repository, does its
 * work through the engine and returns either nothing or the one error line. The commands that
 * write, verify or restore also take a shared lock and hold it to the end, while the listing reads
 * without one. Messages and warnings go to the error stream; the listing and the JSON documents go
 * to the output stream, so that callers can parse it alone.
 */
#include "command_support.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "interrupt.h"
#include "manifest.h"
#include "policy.h"
#include "reports.h"
#include "restore.h"
#include "snapshot.h"
#include "verify.h"
#include "work_pool.h"

namespace hk::standin::internal {

Result<> snapshot_create(const Context& ctx) {
  std::string source = absolute_clean(ctx.inv.arguments.at(0));
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  // Taken before the policies are read and handed on to create_snapshot, which tries to make it
  // exclusive when it has to remove what a failed run stored.
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  auto policies = load_policies(c->repo);
  if (!policies) return std::unexpected(policies.error());
  EffectivePolicy policy = effective_policy(*policies, source);
  auto started = std::chrono::steady_clock::now();
  // Warnings are printed only once the snapshot is stored: a failed run prints its one
  // error line and nothing else, so callers can show stderr as the reason.
  std::vector<std::string> warnings;
  // From here a signal becomes a stop request, which create_snapshot turns into an ordinary
  // failure with its clean-up. The steps before this store nothing.
  stop_on_signals();
  auto outcome =
      create_snapshot(c->repo, **lock, source, policy, ctx.inv.value("description").value_or(""),
                      [&](const std::string& line) { warnings.push_back(line); });
  if (!outcome) return std::unexpected(outcome.error());
  const SnapshotManifest& m = outcome->manifest;
  for (const auto& line : warnings) fmt::print(ctx.err, "Warning: {}\n", line);
  for (const auto& r : outcome->repairs) fmt::print(ctx.err, "Warning: {}\n", repair_line(r));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print(ctx.err,
             "Created snapshot with root {} and ID {} in {:.1f}s ({} files read, {} unchanged, "
             "{} skipped, {} chunks stored, {} reused, {} bytes written)\n",
             m.root_object, m.id, seconds, outcome->files_read, outcome->files_unchanged,
             outcome->skipped.size(), outcome->stats.chunks_stored, outcome->stats.chunks_reused,
             outcome->stats.bytes_stored);
  // Runs only after the new snapshot is recorded, and passes its id so that the policy cannot
  // remove it. A failure here fails the command, but the snapshot stays stored.
  auto expired = apply_retention(c->repo, source, policy.retention, m.id);
  if (!expired) return std::unexpected(expired.error());
  for (const auto& id : *expired) fmt::print(ctx.err, "Deleted expired snapshot {}\n", id);
  if (ctx.inv.switch_or("json", false)) {
    nlohmann::ordered_json doc = manifest_to_json(m);
    // The manifest's own "standin" member is left out of what callers see; the listing does the
    // same.
    doc.erase("standin");
    std::vector<SkippedItem> skipped = std::move(outcome->skipped);
    // The skipped items come in no fixed order, so sorting by path makes the output repeatable.
    std::sort(skipped.begin(), skipped.end(),
              [](const SkippedItem& a, const SkippedItem& b) { return a.path < b.path; });
    doc["skipped"] = skipped_json(skipped);
    doc["repairs"] = repairs_json(outcome->repairs);
    fmt::print(ctx.out, "{}\n", doc.dump());
  }
  return {};
}

Result<> snapshot_list(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto all = load_manifests(c->repo);
  if (!all) return std::unexpected(all.error());
  for (const auto& damaged : all->damaged) {
    fmt::print(ctx.err, "Warning: skipped a snapshot: {}\n", damaged);
  }
  // Left empty when no folder is named, and then the snapshots of every source are listed.
  std::optional<std::string> source;
  if (!ctx.inv.arguments.empty()) source = absolute_clean(ctx.inv.arguments[0]);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : all->snapshots) {
    if (source && m.source.path != *source) continue;
    // Text lines are printed as they come, while JSON entries are gathered into one array and
    // printed after the loop. With no matching snapshot the JSON output is therefore an empty
    // array, not nothing.
    if (ctx.inv.switch_or("json", false)) {
      nlohmann::ordered_json doc = manifest_to_json(m);
      doc.erase("standin");
      list.push_back(std::move(doc));
    } else {
      // The start time is taken from the JSON form so that both outputs write it alike.
      fmt::print(ctx.out, "{}@{}:{}  {}  {}  {}  {} bytes  {} files\n", m.source.user_name,
                 m.source.host, m.source.path, manifest_to_json(m)["startTime"].get<std::string>(),
                 m.id, m.root_object, m.summary.size, m.summary.files);
    }
  }
  if (ctx.inv.switch_or("json", false)) fmt::print(ctx.out, "{}\n", list.dump(2));
  return {};
}

// Works through the ids in the order given and stops at the first failure, so deletions made
// before it stand.
Result<> snapshot_delete(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  // Without the switch nothing is deleted, yet each id is still looked up, so an unknown one fails
  // the trial run as it would the real one.
  const bool confirmed = ctx.inv.switch_or("delete", false);
  for (const std::string& id : ctx.inv.arguments) {
    auto found = find_manifest(c->repo, id);
    std::string what;
    // The lookup has three results: a manifest, none under this id, or an error because it could
    // not be opened. The last case goes on to ask whether the manifest exists at all.
    if (found && *found) {
      what = fmt::format("snapshot {} of {}", id, (*found)->source.path);
    } else if (found) {
      return fail(fmt::format("snapshot {} not found", id));
    } else {
      // A manifest that does not open can still be deleted by its id: nothing else can
      // remove it, and it would stop maintenance from freeing anything.
      auto exists = manifest_exists(c->repo, id);
      if (!exists) return std::unexpected(exists.error());
      // With no such manifest stored, the error of the lookup is the more useful one to return.
      if (!*exists) return std::unexpected(found.error());
      what = fmt::format("damaged snapshot {}", id);
    }
    if (!confirmed) {
      fmt::print(ctx.err, "Would delete {} (pass --delete to confirm)\n", what);
      continue;
    }
    if (auto removed = delete_manifest(c->repo, id); !removed) return removed;
    fmt::print(ctx.err, "Deleted {}\n", what);
  }
  return {};
}

namespace {

Result<double> parse_percent(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, as strtod would leave the end mark on the final zero and return
  // 0. "12.5" passes, while "12%" stops at the percent sign and is refused. The range is written
  // as a negated condition so that "nan", which fails every comparison, is refused too.
  if (text.empty() || *end != '\0' || !(value >= 0 && value <= 100)) {
    return fail(fmt::format(
        "invalid value \"{}\" for --verify-files-percent: expected a number from 0 to 100", text));
  }
  return value;
}

// What to verify: the snapshots or directory objects named, those of the --sources, or
// every snapshot. Manifests that do not open are problems of their own.
Result<std::vector<VerifyTarget>> verify_targets(const Context& ctx, const Repository& repo,
                                                 std::vector<VerifyProblem>& problems) {
  std::vector<VerifyTarget> targets;
  for (const std::string& arg : ctx.inv.arguments) {
    if (looks_like_snapshot_id(arg)) {
      auto found = find_manifest(repo, arg);
      if (!found) {
        // Collected instead of returned, so that the other targets are still verified and the
        // problems are reported together.
        problems.push_back({arg, "", found.error()});
      } else if (!*found) {
        return fail(fmt::format("snapshot {} not found", arg));
      } else {
        targets.push_back({arg, (*found)->root_object});
      }
      continue;
    }
    auto ref = parse_object_id(arg);
    if (!ref || ref->kind != ObjectKind::kDirectory) {
      return fail(fmt::format("\"{}\" is neither a snapshot nor a directory object id", arg));
    }
    // The empty snapshot id marks a folder object that was named directly; the JSON output then
    // shows the object id in its place.
    targets.push_back({"", arg});
  }
  // Named ids take precedence: when there are some, --sources is not looked at.
  if (!ctx.inv.arguments.empty()) return targets;
  auto all = load_manifests(repo);
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> sources;
  for (const auto& source : ctx.inv.all_values("sources"))
    sources.push_back(absolute_clean(source));
  for (const auto& m : all->snapshots) {
    if (sources.empty() ||
        std::find(sources.begin(), sources.end(), m.source.path) != sources.end()) {
      targets.push_back({m.id, m.root_object});
    }
  }
  // A manifest that does not open cannot be matched to a source, so it counts only when no source
  // limits the choice. The two lists run in step: the id at one index belongs to the message at
  // the same index.
  if (sources.empty()) {
    for (std::size_t i = 0; i < all->damaged.size(); ++i) {
      problems.push_back({all->damaged_ids[i], "", all->damaged[i]});
    }
  }
  return targets;
}

}  // namespace

// Checks its options before opening the repository, so a bad value fails early. Problems from
// finding the targets and from verifying them are merged into one failure line; the warnings, the
// summary and the JSON appear only when there are none.
Result<> snapshot_verify(const Context& ctx) {
  double percent = 0;
  if (auto given = ctx.inv.value("verify-files-percent")) {
    auto parsed = parse_percent(*given);
    if (!parsed) return std::unexpected(parsed.error());
    percent = *parsed;
  }
  std::size_t threads = default_worker_count();
  if (auto given = ctx.inv.value("file-parallelism")) {
    auto parsed = parse_count_or_inherit("file-parallelism", *given);
    // The parser also accepts a value that means "inherit" and returns it as empty. There is
    // nothing to inherit from here, so it is refused.
    if (!parsed || !*parsed) return fail(fmt::format("invalid --file-parallelism \"{}\"", *given));
    // Large requests are capped, so 1000 gives 256 threads.
    threads = static_cast<std::size_t>(std::min<std::int64_t>(**parsed, 256));
  }
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  std::vector<VerifyProblem> problems;
  auto targets = verify_targets(ctx, c->repo, problems);
  if (!targets) return std::unexpected(targets.error());
  auto outcome = verify_snapshots(c->repo, *targets, percent, threads);
  if (!outcome) return std::unexpected(outcome.error());
  // Problems with the manifests themselves stay in front of those found in the data.
  problems.insert(problems.end(), outcome->problems.begin(), outcome->problems.end());
  if (!problems.empty()) return fail(verify_failure_line(problems, storage_location(c->config)));
  for (const auto& warning : outcome->warnings) fmt::print(ctx.err, "Warning: {}\n", warning);
  fmt::print(ctx.err,
             "Verified {} snapshots ({} files, {} folders): every listing, and the data of {} of "
             "{} data packs ({} chunks, {} bytes); no damage found.\n",
             targets->size(), outcome->files, outcome->directories, outcome->data_packs_read,
             outcome->data_packs, outcome->chunks_read, outcome->bytes_read);
  if (ctx.inv.switch_or("json", false)) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& t : *targets)
      ids.push_back(t.snapshot_id.empty() ? t.root_object : t.snapshot_id);
    nlohmann::ordered_json doc;
    doc["snapshots"] = std::move(ids);
    doc["files"] = outcome->files;
    doc["directories"] = outcome->directories;
    doc["dataPacks"] = outcome->data_packs;
    doc["dataPacksRead"] = outcome->data_packs_read;
    doc["chunksRead"] = outcome->chunks_read;
    doc["bytesRead"] = outcome->bytes_read;
    fmt::print(ctx.out, "{}\n", doc.dump());
  }
  return {};
}

Result<> restore(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  RestoreOptions options;
  // Overwriting is the default for the three kinds of entry, and each has to be switched off by
  // itself.
  options.overwrite_files = ctx.inv.switch_or("overwrite-files", true);
  options.overwrite_directories = ctx.inv.switch_or("overwrite-directories", true);
  options.overwrite_symlinks = ctx.inv.switch_or("overwrite-symlinks", true);
  // A relative target is taken from the current folder, so the engine gets a full path.
  std::filesystem::path target = std::filesystem::absolute(ctx.inv.arguments.at(1));
  auto stats = restore_object(c->repo, ctx.inv.arguments.at(0), target, options);
  if (!stats) return std::unexpected(stats.error());
  // Reached only after a successful restore; a failed one returns its error line without these
  // warnings.
  for (const auto& line : stats->warnings) fmt::print(ctx.err, "Warning: {}\n", line);
  fmt::print(ctx.err,
             "Restored {} files ({} of them hard links), {} directories and {} symbolic links "
             "({} bytes).\n",
             stats->files, stats->hard_links, stats->directories, stats->symlinks, stats->bytes);
  return {};
}

}  // namespace hk::standin::internal
