#include "commands.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "compression.h"
#include "filesystem_backend.h"
#include "interrupt.h"
#include "maintenance.h"
#include "manifest.h"
#include "policy.h"
#include "rclone_backend.h"
#include "repository.h"
#include "restore.h"
#include "snapshot.h"
#include "verify.h"
#include "work_pool.h"

#ifndef HARBORKEEP_STANDIN_VERSION
#define HARBORKEEP_STANDIN_VERSION "0.0.0"
#endif

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

struct Context {
  const Invocation& inv;
  std::FILE* out;
  std::FILE* err;
};

Result<std::string> password() {
  const char* value = std::getenv(kPasswordVariable);
  if (!value) {
    return fail(fmt::format("{} is not set: the repository password is read from the environment",
                            kPasswordVariable));
  }
  return std::string(value);
}

fs::path config_path(const Invocation& inv) {
  if (auto given = inv.value("config-file")) return fs::absolute(*given);
  return default_config_path();
}

// Cleans a user-given folder path the way it is stored as a snapshot source.
std::string absolute_clean(const std::string& path) {
  fs::path p = fs::absolute(path).lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

struct Connected {
  fs::path config_file;
  ConnectionConfig config;
  Repository repo;
};

Result<Connected> open_connected(const Invocation& inv) {
  fs::path file = config_path(inv);
  auto config = load_config(file);
  if (!config) return std::unexpected(config.error());
  auto secret = password();
  if (!secret) return std::unexpected(secret.error());
  auto repo = Repository::open(make_backend(*config), *secret);
  if (!repo) return std::unexpected(repo.error());
  return Connected{file, *config, std::move(*repo)};
}

// What both storage types share once the connection is described: the password, the
// repository made or opened, the connection file written. `location` is what the messages name.
Result<> create_or_connect(const Context& ctx, bool create, ConnectionConfig config,
                           const std::string& location, std::size_t pack_size = 0) {
  auto secret = password();
  if (!secret) return std::unexpected(secret.error());
  Result<Repository> repo = fail("");
  bool created = false;
  if (create) {
    if (secret->empty()) return fail("the repository password must not be empty");
    const char* cheap = std::getenv(kCheapKdfVariable);
    bool cheap_kdf = cheap && std::string(cheap) == "1";
    auto backend = make_backend(config);
    // A repository already there is connected to (its password checked): the first backups
    // of one profile started together each ask for one, and only one can make it. Storage
    // holding anything else is refused. The lock keeps two creators from both writing one.
    auto lock_backend = make_backend(config);  // outlives the lock; `backend` may not
    auto lock = lock_backend->lock(LockMode::kExclusive);
    if (!lock) return std::unexpected(lock.error());
    auto marker = backend->get(std::string(kFormatBlobName));
    if (!marker) return std::unexpected(marker.error());
    if (*marker) {
      repo = Repository::open(std::move(backend), *secret);
    } else {
      repo = Repository::create(std::move(backend), *secret, cheap_kdf, pack_size);
      created = true;
    }
  } else {
    repo = Repository::open(make_backend(config), *secret);
  }
  if (!repo) return std::unexpected(repo.error());
  config.unique_id = repo->format().unique_id;
  // The password is never persisted, whatever --persist-credentials says: it always comes
  // from the environment.
  if (auto saved = save_config(config_path(ctx.inv), config); !saved) return saved;
  if (created) fmt::print(ctx.err, "Initialized repository in {}.\n", location);
  fmt::print(ctx.err, "Connected to repository {}.\n", location);
  return {};
}

Result<> filesystem_create_or_connect(const Context& ctx, bool create) {
  auto path = ctx.inv.value("path");
  if (!path || path->empty()) return fail("--path is required");
  if (!fs::path(*path).is_absolute()) {
    return fail(fmt::format("--path must be an absolute path, got \"{}\"", *path));
  }
  ConnectionConfig config{"filesystem", fs::path(*path).lexically_normal().string(), ""};
  if (create) {
    std::error_code ec;
    fs::create_directories(config.path, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", config.path, ec.message()));
  }
  std::string location = config.path;
  return create_or_connect(ctx, create, std::move(config), location);
}

// A remote sees few objects: each pack holds this much.
constexpr std::size_t kRemotePackSize = 32 << 20;

Result<> rclone_create_or_connect(const Context& ctx, bool create) {
  ConnectionConfig config;
  config.storage_type = "rclone";
  config.remote_path = ctx.inv.value("remote-path").value_or("");
  config.rclone_exe = ctx.inv.value("rclone-exe").value_or("");
  RcloneSettings settings{config.rclone_exe, config.remote_path, std::nullopt};
  if (auto checked = check_rclone_settings(settings); !checked) return checked;
  if (const char* rclone_config = std::getenv("RCLONE_CONFIG")) {
    // Some callers run later commands (policies) without RCLONE_CONFIG; the connection
    // remembers which configuration file reaches the remote (its path, never its content).
    config.rclone_config = fs::absolute(rclone_config).string();
  }
  std::string location = config.remote_path;
  return create_or_connect(ctx, create, std::move(config), location, kRemotePackSize);
}

Result<> repository_status(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  const RepositoryFormat& f = c->repo.format();
  const bool remote = c->config.storage_type == "rclone";
  nlohmann::ordered_json storage_config;
  if (remote) {
    storage_config = {{"remotePath", c->config.remote_path}, {"rcloneExe", c->config.rclone_exe}};
  } else {
    storage_config = {{"path", c->config.path}};
  }
  fmt::print(ctx.out,
             "Config file:         {}\n"
             "Description:         Repository in {}: {}\n"
             "Storage type:        {}\n"
             "Storage config:      {}\n"
             "Unique ID:           {}\n"
             "Engine:              harborkeep-kopia-standin {}\n"
             "Key derivation:      argon2id (ops {}, memory {} bytes)\n"
             "Encryption:          AES256-GCM\n"
             "Content hash:        BLAKE2B-128-KEYED\n"
             "Splitter:            FASTCDC-GEAR {}/{}/{}\n",
             c->config_file.string(), remote ? "RClone" : "Filesystem", storage_location(c->config),
             c->config.storage_type, storage_config.dump(), f.unique_id, HARBORKEEP_STANDIN_VERSION,
             f.kdf.ops_limit, f.kdf.mem_limit, f.chunker.min_size, f.chunker.avg_size,
             f.chunker.max_size);
  return {};
}

Result<> repository_disconnect(const Context& ctx) {
  fs::path file = config_path(ctx.inv);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
  return {};
}

Result<std::optional<bool>> parse_bool_or_inherit(const std::string& flag, const std::string& v) {
  if (v == "true") return std::optional<bool>{true};
  if (v == "false") return std::optional<bool>{false};
  if (v == "inherit") return std::optional<bool>{};
  return fail(
      fmt::format("invalid value \"{}\" for --{}: expected true, false or inherit", v, flag));
}

Result<std::optional<std::int64_t>> parse_count_or_inherit(const std::string& flag,
                                                           const std::string& v) {
  if (v == "inherit") return std::optional<std::int64_t>{};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return fail(fmt::format("invalid value \"{}\" for --{}: expected a count or inherit", v, flag));
  }
  return std::optional<std::int64_t>{n};
}

Result<PolicyChange> policy_change(const Invocation& inv) {
  PolicyChange change;
  change.add_ignore = inv.all_values("add-ignore");
  change.remove_ignore = inv.all_values("remove-ignore");
  change.clear_ignore = inv.switch_or("clear-ignore", false);
  for (auto [flag, field] : {std::pair{"ignore-file-errors", &change.ignore_file_errors},
                             std::pair{"ignore-dir-errors", &change.ignore_dir_errors}}) {
    if (auto v = inv.value(flag)) {
      auto parsed = parse_bool_or_inherit(flag, *v);
      if (!parsed) return std::unexpected(parsed.error());
      *field = *parsed;
    }
  }
  if (auto v = inv.value("compression")) {
    if (*v == "inherit") {
      change.compression = std::optional<std::string>{};
    } else if (!compression_level(*v)) {
      return fail(
          fmt::format("unsupported compression \"{}\": use zstd, zstd-fastest, "
                      "zstd-better-compression, zstd-best-compression or none",
                      *v));
    } else {
      change.compression = std::optional<std::string>{*v};
    }
  }
  for (auto [flag, field] :
       {std::pair{"keep-latest", &change.keep_latest},
        std::pair{"keep-hourly", &change.keep_hourly}, std::pair{"keep-daily", &change.keep_daily},
        std::pair{"keep-weekly", &change.keep_weekly},
        std::pair{"keep-monthly", &change.keep_monthly},
        std::pair{"keep-annual", &change.keep_annual}}) {
    if (auto v = inv.value(flag)) {
      auto parsed = parse_count_or_inherit(flag, *v);
      if (!parsed) return std::unexpected(parsed.error());
      *field = *parsed;
    }
  }
  return change;
}

Result<> policy_set(const Context& ctx) {
  auto change = policy_change(ctx.inv);
  if (!change) return std::unexpected(change.error());
  std::vector<std::string> targets;
  if (ctx.inv.switch_or("global", false)) targets.emplace_back(kGlobalPolicyTarget);
  for (const auto& arg : ctx.inv.arguments) targets.push_back(absolute_clean(arg));
  if (targets.empty()) return fail("no policy target given: name a folder or pass --global");
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  auto policies = load_policies(c->repo);
  if (!policies) return std::unexpected(policies.error());
  for (const auto& target : targets) {
    fmt::print(ctx.err, "Setting policy for {}\n", target);
    Policy updated = apply_change((*policies)[target], *change);
    if (auto saved = save_policy(c->repo, target, updated); !saved) return saved;
  }
  return {};
}

// A path as JSON: `key` as text (lossy when the bytes are not UTF-8) and, only then, the
// exact bytes in base64 under key + "B64".
void put_path(nlohmann::ordered_json& doc, const std::string& key, const std::string& value) {
  doc[key] = to_lossy_utf8(value);
  if (!is_valid_utf8(value)) doc[key + "B64"] = to_base64(as_bytes(value));
}

nlohmann::ordered_json skipped_json(const std::vector<SkippedItem>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SkippedItem& item : items) {
    nlohmann::ordered_json entry;
    put_path(entry, "path", item.path);
    entry["type"] = item.type;
    if (!item.error.empty()) entry["error"] = to_lossy_utf8(item.error);
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json repairs_json(const std::vector<RepairReport>& repairs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RepairReport& r : repairs) {
    list.push_back({{"blob", r.blob},
                    {"problem", r.problem},
                    {"chunks", r.chunks},
                    {"storedAgain", r.stored_again}});
  }
  return list;
}

std::string repair_line(const RepairReport& r) {
  if (r.problem == "unreadable index") {
    return fmt::format("repaired the repository: skipped the damaged index blob {}; what it "
                       "named was stored again where the source still has it",
                       r.blob);
  }
  return fmt::format("repaired the repository: {}: {} chunks left the index, {} of them are "
                     "stored again{}",
                     r.detail, r.chunks, r.stored_again,
                     r.stored_again < r.chunks
                         ? "; older snapshots that hold the others no longer restore whole"
                         : "");
}

Result<> snapshot_create(const Context& ctx) {
  std::string source = absolute_clean(ctx.inv.arguments.at(0));
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  auto policies = load_policies(c->repo);
  if (!policies) return std::unexpected(policies.error());
  EffectivePolicy policy = effective_policy(*policies, source);
  auto started = std::chrono::steady_clock::now();
  // Warnings are printed only once the snapshot is stored: a failed run prints its one
  // error line and nothing else, so callers can show stderr as the reason.
  std::vector<std::string> warnings;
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
  auto expired = apply_retention(c->repo, source, policy.retention, m.id);
  if (!expired) return std::unexpected(expired.error());
  for (const auto& id : *expired) fmt::print(ctx.err, "Deleted expired snapshot {}\n", id);
  if (ctx.inv.switch_or("json", false)) {
    nlohmann::ordered_json doc = manifest_to_json(m);
    doc.erase("standin");
    std::vector<SkippedItem> skipped = std::move(outcome->skipped);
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
  std::optional<std::string> source;
  if (!ctx.inv.arguments.empty()) source = absolute_clean(ctx.inv.arguments[0]);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : all->snapshots) {
    if (source && m.source.path != *source) continue;
    if (ctx.inv.switch_or("json", false)) {
      nlohmann::ordered_json doc = manifest_to_json(m);
      doc.erase("standin");
      list.push_back(std::move(doc));
    } else {
      fmt::print(ctx.out, "{}@{}:{}  {}  {}  {}  {} bytes  {} files\n", m.source.user_name,
                 m.source.host, m.source.path, manifest_to_json(m)["startTime"].get<std::string>(),
                 m.id, m.root_object, m.summary.size, m.summary.files);
    }
  }
  if (ctx.inv.switch_or("json", false)) fmt::print(ctx.out, "{}\n", list.dump(2));
  return {};
}

Result<> snapshot_delete(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  const bool confirmed = ctx.inv.switch_or("delete", false);
  for (const std::string& id : ctx.inv.arguments) {
    auto found = find_manifest(c->repo, id);
    std::string what;
    if (found && *found) {
      what = fmt::format("snapshot {} of {}", id, (*found)->source.path);
    } else if (found) {
      return fail(fmt::format("snapshot {} not found", id));
    } else {
      // A manifest that does not open can still be deleted by its id: nothing else can
      // remove it, and it would stop maintenance from freeing anything.
      auto exists = manifest_exists(c->repo, id);
      if (!exists) return std::unexpected(exists.error());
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

Result<double> parse_percent(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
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
    targets.push_back({"", arg});
  }
  if (!ctx.inv.arguments.empty()) return targets;
  auto all = load_manifests(repo);
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> sources;
  for (const auto& source : ctx.inv.all_values("sources")) sources.push_back(absolute_clean(source));
  for (const auto& m : all->snapshots) {
    if (sources.empty() || std::find(sources.begin(), sources.end(), m.source.path) != sources.end()) {
      targets.push_back({m.id, m.root_object});
    }
  }
  if (sources.empty()) {
    for (std::size_t i = 0; i < all->damaged.size(); ++i) {
      problems.push_back({all->damaged_ids[i], "", all->damaged[i]});
    }
  }
  return targets;
}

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
    if (!parsed || !*parsed) return fail(fmt::format("invalid --file-parallelism \"{}\"", *given));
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
  problems.insert(problems.end(), outcome->problems.begin(), outcome->problems.end());
  if (!problems.empty()) {
    std::string line = fmt::format("verification found {} problem{} in the repository in {}:",
                                   problems.size(), problems.size() == 1 ? "" : "s",
                                   storage_location(c->config));
    constexpr std::size_t kNamed = 3;
    for (std::size_t i = 0; i < std::min(problems.size(), kNamed); ++i) {
      const VerifyProblem& p = problems[i];
      line += fmt::format("{} snapshot {}{}: {}", i == 0 ? "" : ";", p.snapshot,
                          p.path.empty() ? "" : fmt::format(" \"{}\"", p.path), p.what);
    }
    if (problems.size() > kNamed) line += fmt::format("; and {} more", problems.size() - kNamed);
    line += " (damaged data left the index: the next snapshot stores it again where the source "
            "still has it)";
    return fail(line);
  }
  for (const auto& warning : outcome->warnings) fmt::print(ctx.err, "Warning: {}\n", warning);
  fmt::print(ctx.err,
             "Verified {} snapshots ({} files, {} folders): every listing, and the data of {} of "
             "{} data packs ({} chunks, {} bytes); no damage found.\n",
             targets->size(), outcome->files, outcome->directories, outcome->data_packs_read,
             outcome->data_packs, outcome->chunks_read, outcome->bytes_read);
  if (ctx.inv.switch_or("json", false)) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& t : *targets) ids.push_back(t.snapshot_id.empty() ? t.root_object : t.snapshot_id);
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
  options.overwrite_files = ctx.inv.switch_or("overwrite-files", true);
  options.overwrite_directories = ctx.inv.switch_or("overwrite-directories", true);
  options.overwrite_symlinks = ctx.inv.switch_or("overwrite-symlinks", true);
  fs::path target = fs::absolute(ctx.inv.arguments.at(1));
  auto stats = restore_object(c->repo, ctx.inv.arguments.at(0), target, options);
  if (!stats) return std::unexpected(stats.error());
  for (const auto& line : stats->warnings) fmt::print(ctx.err, "Warning: {}\n", line);
  fmt::print(ctx.err,
             "Restored {} files ({} of them hard links), {} directories and {} symbolic links "
             "({} bytes).\n",
             stats->files, stats->hard_links, stats->directories, stats->symlinks, stats->bytes);
  return {};
}

Result<> maintenance_run(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kExclusive);
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> warnings;
  auto stats = run_maintenance(c->repo, ctx.inv.switch_or("full", false),
                               [&](const std::string& line) { warnings.push_back(line); });
  if (!stats) return std::unexpected(stats.error());
  for (const auto& line : warnings) fmt::print(ctx.err, "Warning: {}\n", line);
  fmt::print(ctx.err,
             "Maintenance finished: {} packs deleted, {} rewritten, {} chunks dropped, {} bytes "
             "freed, {} index blobs merged, {} leftover files removed.\n",
             stats->packs_deleted, stats->packs_rewritten, stats->chunks_dropped,
             stats->bytes_freed, stats->indexes_merged, stats->leftovers_removed);
  return {};
}

Result<> dispatch(const Context& ctx) {
  switch (ctx.inv.command) {
    case Command::kVersion:
      fmt::print(ctx.out, "{} build: harborkeep-kopia-standin from: tools/kopia-standin\n",
                 HARBORKEEP_STANDIN_VERSION);
      return {};
    case Command::kRepositoryCreateFilesystem:
      return filesystem_create_or_connect(ctx, true);
    case Command::kRepositoryConnectFilesystem:
      return filesystem_create_or_connect(ctx, false);
    case Command::kRepositoryCreateRclone:
      return rclone_create_or_connect(ctx, true);
    case Command::kRepositoryConnectRclone:
      return rclone_create_or_connect(ctx, false);
    case Command::kRepositoryStatus:
      return repository_status(ctx);
    case Command::kRepositoryDisconnect:
      return repository_disconnect(ctx);
    case Command::kPolicySet:
      return policy_set(ctx);
    case Command::kSnapshotCreate:
      return snapshot_create(ctx);
    case Command::kSnapshotList:
      return snapshot_list(ctx);
    case Command::kSnapshotDelete:
      return snapshot_delete(ctx);
    case Command::kSnapshotVerify:
      return snapshot_verify(ctx);
    case Command::kRestore:
      return restore(ctx);
    case Command::kMaintenanceRun:
      return maintenance_run(ctx);
  }
  return fail("unknown command");
}

}  // namespace

int run_kopia(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      fmt::print(out, "{}", usage_text());
      return 0;
    }
  }
  auto inv = parse_command_line(args);
  if (!inv) {
    fmt::print(err, "{}\n", inv.error());
    return 1;
  }
  Result<> done;
  try {
    done = dispatch(Context{*inv, out, err});
  } catch (const std::exception& e) {
    done = fail(fmt::format("internal error: {}", e.what()));
  }
  std::fflush(out);
  if (!done) {
    // One line, whatever a path in the message holds, so callers can show it as it stands.
    std::string line = done.error();
    for (char& ch : line) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    fmt::print(err, "ERROR {}\n", line);
    return 1;
  }
  return 0;
}

}  // namespace hk::standin
