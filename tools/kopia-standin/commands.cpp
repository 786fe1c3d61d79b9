/*
 * Carries one command from its arguments to an exit status. run_kopia parses the arguments,
 * dispatch picks the handler, and the handler's Result becomes 0, or one error line and 1. The
 * create and connect handlers describe their storage in a ConnectionConfig and meet in
 * create_or_connect, which writes the connection file that later commands open through
 * open_connected. policy_set and maintenance_run open the repository first and then hold its lock
 * until they return.
 */
#include "commands.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "command_support.h"
#include "compression.h"
#include "filesystem_backend.h"
#include "maintenance.h"
#include "policy.h"
#include "rclone_backend.h"
#include "repository.h"

#ifndef HARBORKEEP_STANDIN_VERSION
#define HARBORKEEP_STANDIN_VERSION "0.0.0"
#endif

namespace hk::standin {
namespace fs = std::filesystem;

using namespace internal;

namespace {

// What both storage types share once the connection is described: the password, the
// repository made or opened, the connection file written. `location` is what the messages name.
Result<> create_or_connect(const Context& ctx, bool create, ConnectionConfig config,
                           const std::string& location, std::size_t pack_size = 0) {
  // Read before a backend is made, so a missing variable ends the command before a lock is taken
  // or a connection file is written.
  auto secret = password();
  if (!secret) return std::unexpected(secret.error());
  // Only a starting value: each branch below replaces this error before repo is tested.
  Result<Repository> repo = fail("");
  bool created = false;
  if (create) {
    // password() accepts a variable that is set but empty, so creation has to refuse it here.
    // Connecting passes it on to Repository::open.
    if (secret->empty()) return fail("the repository password must not be empty");
    const char* cheap = std::getenv(kCheapKdfVariable);
    // Only the exact text "1" selects the cheap derivation; "true" or "01" leaves the normal one.
    bool cheap_kdf = cheap && std::string(cheap) == "1";
    auto backend = make_backend(config);
    // A repository already there is connected to (its password checked): the first backups
    // of one profile started together each ask for one, and only one can make it. Storage
    // holding anything else is refused. The lock keeps two creators from both writing one.
    auto lock_backend = make_backend(config);  // outlives the lock; `backend` may not
    auto lock = lock_backend->lock(LockMode::kExclusive);
    if (!lock) return std::unexpected(lock.error());
    // Looked up with the lock held, so two creators cannot both find it absent: the second to get
    // the lock sees the first one's blob and takes the open branch.
    auto marker = backend->get(std::string(kFormatBlobName));
    if (!marker) return std::unexpected(marker.error());
    if (*marker) {
      // cheap_kdf and pack_size go unused here, as they are passed on only when a new repository
      // is made.
      repo = Repository::open(std::move(backend), *secret);
    } else {
      repo = Repository::create(std::move(backend), *secret, cheap_kdf, pack_size);
      created = true;
    }
  } else {
    repo = Repository::open(make_backend(config), *secret);
  }
  if (!repo) return std::unexpected(repo.error());
  // The id comes from the opened repository, so it can be filled in only now. Saving after the
  // open also means that a wrong password leaves the connection file as it was.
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
  // Normalising works on the text alone and follows no symlinks: "/srv/a/../b" is stored as
  // "/srv/b".
  ConnectionConfig config{"filesystem", fs::path(*path).lexically_normal().string(), ""};
  if (create) {
    std::error_code ec;
    // A folder that already exists is no error here, so creating again over an existing repository
    // gets through to create_or_connect. Connecting makes no folder.
    fs::create_directories(config.path, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", config.path, ec.message()));
  }
  // Copied first, because config is moved into the call and a reference to config.path would then
  // name a moved-from string.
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
  // Absent flags have become empty strings by now. The settings are checked before the password is
  // read or a backend is made.
  if (auto checked = check_rclone_settings(settings); !checked) return checked;
  // A relative path is resolved against the present working directory, since a later command that
  // reads the connection file may start in another one.
  if (const char* rclone_config = std::getenv("RCLONE_CONFIG")) {
    // Some callers run later commands (policies) without RCLONE_CONFIG; the connection
    // remembers which configuration file reaches the remote (its path, never its content).
    config.rclone_config = fs::absolute(rclone_config).string();
  }
  std::string location = config.remote_path;
  // The pack size is 32 MiB (32 << 20 is 33,554,432 bytes) and matters only when a repository is
  // created. The filesystem handler leaves it at 0.
  return create_or_connect(ctx, create, std::move(config), location, kRemotePackSize);
}

// Goes through open_connected, so it needs the password and a repository that opens. If either
// fails, nothing has been printed to out.
Result<> repository_status(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  const RepositoryFormat& f = c->repo.format();
  const bool remote = c->config.storage_type == "rclone";
  // ordered_json keeps insertion order, so remotePath is printed before rcloneExe; the plain json
  // type would sort the keys.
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

// Removes just the connection file, without opening the repository or asking for the password.
// fs::remove does not set an error for a file that is not there, so disconnecting twice succeeds.
Result<> repository_disconnect(const Context& ctx) {
  fs::path file = config_path(ctx.inv);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
  return {};
}

// The result has three outcomes: an error for other text, an empty optional for "inherit", and a
// set optional for true or false. Testing the optional itself therefore tells whether a value was
// given, not whether it is true.
Result<std::optional<bool>> parse_bool_or_inherit(const std::string& flag, const std::string& v) {
  if (v == "true") return std::optional<bool>{true};
  if (v == "false") return std::optional<bool>{false};
  if (v == "inherit") return std::optional<bool>{};
  return fail(
      fmt::format("invalid value \"{}\" for --{}: expected true, false or inherit", v, flag));
}

// A flag that is absent leaves its field as PolicyChange sets it up, while "inherit" assigns an
// empty optional. The first bad value ends the parsing, and policy_set calls this before it opens
// the repository, so a bad flag changes no policy.
Result<PolicyChange> policy_change(const Invocation& inv) {
  PolicyChange change;
  change.add_ignore = inv.all_values("add-ignore");
  change.remove_ignore = inv.all_values("remove-ignore");
  change.clear_ignore = inv.switch_or("clear-ignore", false);
  // The pairs hold pointers into change, so the loop writes the fields directly and a further flag
  // of this type needs only its own pair.
  for (auto [flag, field] : {std::pair{"ignore-file-errors", &change.ignore_file_errors},
                             std::pair{"ignore-dir-errors", &change.ignore_dir_errors}}) {
    if (auto v = inv.value(flag)) {
      auto parsed = parse_bool_or_inherit(flag, *v);
      if (!parsed) return std::unexpected(parsed.error());
      *field = *parsed;
    }
  }
  if (auto v = inv.value("compression")) {
    // Tested before compression_level, which does not know "inherit" and would have it refused.
    if (*v == "inherit") {
      change.compression = std::optional<std::string>{};
    } else if (!compression_level(*v)) {
      // "none" does not end up here: its level is 0, but the optional that holds it is set. Only
      // an unknown name gives nullopt.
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
  // --global and folders can be combined, and each target then gets the same change.
  if (ctx.inv.switch_or("global", false)) targets.emplace_back(kGlobalPolicyTarget);
  for (const auto& arg : ctx.inv.arguments) targets.push_back(absolute_clean(arg));
  if (targets.empty()) return fail("no policy target given: name a folder or pass --global");
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  // Taken before the policies are loaded and held through the last save, so whoever takes the
  // exclusive lock, as maintenance does, stays out of the whole read and write.
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  auto policies = load_policies(c->repo);
  if (!policies) return std::unexpected(policies.error());
  for (const auto& target : targets) {
    fmt::print(ctx.err, "Setting policy for {}\n", target);
    // operator[] gives a target without a stored policy a default Policy to start from.
    Policy updated = apply_change((*policies)[target], *change);
    // Targets are saved one by one, so a failure on the third leaves the first two changed.
    if (auto saved = save_policy(c->repo, target, updated); !saved) return saved;
  }
  return {};
}

Result<> maintenance_run(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  // Exclusive, because the run deletes and rewrites packs that commands holding a shared lock may
  // depend on.
  auto lock = c->repo.backend().lock(LockMode::kExclusive);
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> warnings;
  // Warnings are gathered and printed only once the run has succeeded. A failed run thus keeps to
  // the single error line that run_kopia prints.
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
  // There is no default label, so a compiler with switch warnings on points out a Command without
  // a case. The fail after the switch takes values outside the enum.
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
    case Command::kRepositoryChangePassword:
      return repository_change_password(ctx);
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
    case Command::kList:
      return list_directory(ctx);
    case Command::kMaintenanceRun:
      return maintenance_run(ctx);
  }
  return fail("unknown command");
}

}  // namespace

int run_kopia(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Searched for before parsing and at each position, so help is printed with status 0 even when
  // the other arguments would not parse.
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
  // A standard exception from a handler, such as a filesystem error thrown by fs::absolute,
  // becomes an ordinary failure and leaves by the same path as the others.
  try {
    done = dispatch(Context{*inv, out, err});
  } catch (const std::exception& e) {
    done = fail(fmt::format("internal error: {}", e.what()));
  }
  // Flushed before the error line is written, so that when both streams go to one place the output
  // comes ahead of the error.
  std::fflush(out);
  if (!done) {
    // One line, whatever a path in the message holds, so callers can show it as it stands.
    std::string line = done.error();
    // Each line break becomes one space: a path holding "a", a newline and "b" is shown as "a b".
    for (char& ch : line) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    fmt::print(err, "ERROR {}\n", line);
    return 1;
  }
  return 0;
}

}  // namespace hk::standin
