#include "engine/kopia/repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/kopia/commands.h"
#include "engine/kopia/kopia_engine.h"
#include "testing/recording_program.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::RecordedCall;
using testing::RecordingProgram;
using testing::TempDir;
using Args = std::vector<std::string>;

constexpr const char* kId = "prof-20260101120000000";

// A data directory, a source folder, a recording kopia and a recording rclone. `program` is
// what runs as the engine: the recording kopia itself, or `engine`, which keeps a connection
// the way the engine does: connect and create write the configuration (the same text every
// time, so that only the connection itself tells a reconnect apart) and clear the stale mark;
// while the mark is set, every other command fails as against a repository gone. With the
// failing-adds mark, a policy call that adds ignore patterns fails. Both are recorded by
// `kopia`.
struct Fixture {
  TempDir temp;
  fs::path data = temp / "data";
  fs::path source = temp / "source";
  RecordingProgram kopia{temp / "bin" / "kopia"};
  RecordingProgram rclone{temp / "bin" / "rclone"};
  fs::path engine = temp / "bin" / "engine";
  fs::path stale_mark = temp / "stale";
  fs::path failing_adds_mark = temp / "failing-adds";
  fs::path program = kopia.path();

  Fixture() {
    fs::create_directories(source);
    testing::write_text(engine, fmt::format(R"(#!/bin/sh
'{}' "$@"; status=$?
case "$1-$2" in
  repository-connect|repository-create)
    prev=; for a in "$@"; do [ "$prev" = --config-file ] && config="$a"; prev="$a"; done
    [ $status -eq 0 ] && echo connected > "$config" && rm -f '{}' ;;
  *)
    [ -f '{}' ] && {{ echo 'ERROR repository not initialized' >&2; exit 1; }}
    case "$*" in *--add-ignore*)
      [ -f '{}' ] && {{ echo 'ERROR cannot save the policy' >&2; exit 1; }} ;;
    esac ;;
esac
exit $status
)",
                                            kopia.path().string(), stale_mark.string(),
                                            stale_mark.string(), failing_adds_mark.string()));
    fs::permissions(engine, fs::perms::owner_all);
  }

  BinaryFinder finder(bool with_rclone = true) const {
    return [this, with_rclone](std::string_view name) -> std::optional<fs::path> {
      if (name == "rclone" && with_rclone) return rclone.path();
      return std::nullopt;
    };
  }
  Result<RepositorySetup> ensure(std::string_view type, std::string_view target,
                                 bool with_rclone = true) const {
    return ensure_kopia_repository(program, data, kId, source, type, target, finder(with_rclone));
  }
  Result<std::optional<RepositorySetup>> reconnect(std::string_view type,
                                                   std::string_view target) const {
    return reconnect_stale_kopia_repository(program, data, kId, source, type, target, finder());
  }
  fs::path policy_record() const { return fs::path(config().string() + ".applied-policy"); }
  fs::path config() const { return data / "kopia-configs" / (std::string(kId) + ".config"); }
  Args config_args() const { return {"--config-file", config().string()}; }
};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Args policy_settings_args(const Fixture& f) {
  return concat({{"policy", "set", f.source.string()},
                 f.config_args(),
                 {"--compression", "zstd", "--ignore-file-errors=true", "--ignore-dir-errors=true",
                  "--clear-ignore", "--keep-latest=2147483647", "--keep-hourly=2147483647",
                  "--keep-daily=2147483647", "--keep-weekly=2147483647",
                  "--keep-monthly=2147483647", "--keep-annual=2147483647"}});
}

Args policy_ignore_args(const Fixture& f) {
  Args args = concat({{"policy", "set", f.source.string()}, f.config_args()});
  for (const char* pattern : {"node_modules",    ".git",         ".DS_Store",
                              "Thumbs.db",       "$RECYCLE.BIN", "System Volume Information",
                              "pagefile.sys",    "hiberfil.sys", "swapfile.sys",
                              ".Spotlight-V100", ".Trashes",     ".fseventsd",
                              "Library",         "AppData",      ".Trash",
                              ".cache",          ".npm",         ".cargo",
                              ".rustup",         ".docker",      ".gemini",
                              ".venv",           "venv",         "__pycache__",
                              "target",          "*.tmp",        "~$*",
                              "NTUSER.DAT*"}) {
    args.push_back("--add-ignore");
    args.push_back(pattern);
  }
  return args;
}

std::vector<Args> argv_of(const std::vector<RecordedCall>& calls) {
  std::vector<Args> out;
  for (const auto& call : calls) out.push_back(call.args);
  return out;
}

void expect_password_only(const RecordedCall& call) {
  EXPECT_EQ(call.env.at("KOPIA_PASSWORD"), repository_password(kId));
  EXPECT_FALSE(call.env.contains("RCLONE_CONFIG"));
  EXPECT_FALSE(call.env.contains("RCLONE_CA_CERT"));
}

void expect_rclone_env(const RecordedCall& call, const Fixture& f) {
  EXPECT_EQ(call.env.at("KOPIA_PASSWORD"), repository_password(kId));
  EXPECT_EQ(call.env.at("RCLONE_CONFIG"), (f.data / "rclone.conf").string());
  EXPECT_EQ(call.env.contains("RCLONE_CA_CERT"), fs::exists("/etc/ssl/cert.pem"));
  if (call.env.contains("RCLONE_CA_CERT")) {
    EXPECT_EQ(call.env.at("RCLONE_CA_CERT"), "/etc/ssl/cert.pem");
  }
}

TEST(EnsureRepository, FirstLocalRunCreatesThenAppliesThePolicyInTwoCalls) {
  Fixture f;
  fs::path disk = f.temp / "Disk";
  fs::create_directories(disk);
  auto setup = f.ensure("local", "  " + disk.string() + "  ");
  ASSERT_TRUE(setup) << setup.error();
  fs::path folder = disk / "TidewatchRepo" / kId;
  EXPECT_EQ(setup->config, f.config());
  EXPECT_EQ(setup->location, folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_directory(f.config().parent_path()));

  auto calls = f.kopia.calls();
  // No configuration yet: no status check, straight to create.
  std::vector<Args> expected = {
      concat({{"repository", "create", "filesystem", "--path", folder.string()},
              f.config_args(),
              {"--no-persist-credentials", "--no-check-for-updates"}}),
      policy_settings_args(f), policy_ignore_args(f)};
  EXPECT_EQ(argv_of(calls), expected);
  for (const auto& call : calls) expect_password_only(call);
}

TEST(EnsureRepository, MarkerFileMeansConnectAndAnAcceptedConfigSkipsBoth) {
  Fixture f;
  fs::path folder = f.data / "kopia-repos" / kId;
  testing::write_text(folder / "kopia.repository.f", "{}");
  // "nas" with a blank target keeps the repository in the data directory.
  ASSERT_TRUE(f.ensure("nas", "   "));
  auto calls = f.kopia.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args,
            concat({{"repository", "connect", "filesystem", "--path", folder.string()},
                    f.config_args(),
                    {"--no-persist-credentials", "--no-check-for-updates"}}));

  // The configuration now exists: it is taken as it stands, without a status run, and the
  // policy, never remembered for a configuration that could not be read, runs again.
  testing::write_text(f.config(), "{}");
  f.kopia.forget_calls();
  auto again = f.ensure("nas", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->location, folder.string());
  EXPECT_FALSE(again->connected_now);
  calls = f.kopia.calls();
  std::vector<Args> expected = {policy_settings_args(f), policy_ignore_args(f)};
  EXPECT_EQ(argv_of(calls), expected);

  // After a failed engine run: a configuration the engine accepts stays; one it refuses leads
  // to a fresh connect, whatever the remembered policy says.
  f.kopia.forget_calls();
  auto accepted = f.reconnect("nas", "");
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->has_value());
  expected = {concat({{"repository", "status"}, f.config_args()})};
  EXPECT_EQ(argv_of(f.kopia.calls()), expected);
  expect_rclone_env(f.kopia.calls()[0], f);

  f.kopia.answer("repository-status", 1);
  f.kopia.forget_calls();
  auto refused = f.reconnect("nas", "");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->has_value());
  EXPECT_TRUE((*refused)->connected_now);
  EXPECT_EQ((*refused)->location, folder.string());
  calls = f.kopia.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].args[1], "connect");
  EXPECT_EQ(calls[2].args, policy_settings_args(f));
}

TEST(EnsureRepository, CloudConnectsOrCreatesThroughRclone) {
  Fixture f;
  auto setup = f.ensure("cloud", "  gdrive:Backups//  ");
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->location, std::string("gdrive:Backups/HarborkeepRepo/") + kId);
  auto calls = f.kopia.calls();
  std::vector<Args> expected = {concat({{"repository", "connect", "rclone", "--remote-path",
                                         setup->location, "--rclone-exe", f.rclone.path().string()},
                                        f.config_args(),
                                        {"--no-persist-credentials", "--no-check-for-updates"}}),
                                policy_settings_args(f), policy_ignore_args(f)};
  EXPECT_EQ(argv_of(calls), expected);
  expect_rclone_env(calls[0], f);
  expect_password_only(calls[1]);
  expect_password_only(calls[2]);

  // Connect refused: create with the same arguments.
  f.kopia.answer("repository-connect", 1);
  f.kopia.forget_calls();
  ASSERT_TRUE(f.ensure("cloud", "gdrive:Backups"));
  calls = f.kopia.calls();
  ASSERT_EQ(calls.size(), 4u);
  Args create = calls[0].args;
  create[1] = "create";
  EXPECT_EQ(calls[1].args, create);
  expect_rclone_env(calls[1], f);
}

TEST(EnsureRepository, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string type;
    std::string target;
    std::string failing_call;  // sub-command answering 1 (with stderr `err`)
    std::string err;
    bool with_rclone;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"cloud create with empty stderr", "cloud", "gdrive:x", "repository-create", "", true,
       "雲端 Kopia 倉庫建立失敗（請確認已完成雲端帳號授權）：未知錯誤"},
      {"cloud create with stderr", "cloud", "gdrive:x", "repository-create", "  denied\n", true,
       "雲端 Kopia 倉庫建立失敗（請確認已完成雲端帳號授權）：denied"},
      {"no rclone", "cloud", "gdrive:x", "", "", false,
       "找不到 rclone 執行檔，無法連接雲端硬碟備份倉庫"},
      {"remote read as an option", "cloud", "-x:y", "", "", true,
       "雲端路徑須符合 rclone 格式（例如：gdrive:Harborkeep）"},
      {"cloud path without a remote", "cloud", "Backups", "", "", true,
       "雲端路徑須符合 rclone 格式（例如：gdrive:Harborkeep）"},
      {"local create", "local", "", "repository-create",
       "repository not initialized in the provided storage\n", true,
       "Kopia 倉庫初始化／連線失敗：repository not initialized in the provided storage"},
      {"local create with empty stderr", "", "", "repository-create", "", true,
       "Kopia 倉庫初始化／連線失敗：未知錯誤"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.kopia.answer("repository-connect", 1);
    if (!c.failing_call.empty()) f.kopia.answer(c.failing_call, 1, "", c.err);
    auto setup = f.ensure(c.type, c.target, c.with_rclone);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), c.expected);
    // A failed setup never applies the policy.
    for (const auto& call : f.kopia.calls()) EXPECT_NE(call.args[0], "policy");
  }
}

TEST(EnsureRepository, FolderAndStartFailuresNameTheSystemError) {
  Fixture f;
  testing::write_text(f.temp / "file", "x");
  // The data directory is a file: the configuration folder cannot be made.
  auto no_config = ensure_kopia_repository(f.kopia.path(), f.temp / "file", kId, f.source, "local",
                                           "", f.finder());
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error(), "建立 Kopia 設定目錄失敗：Not a directory");

  auto no_folder = f.ensure("local", (f.temp / "file").string());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "無法建立目標備份倉庫目錄 " +
                                   (f.temp / "file" / "TidewatchRepo" / kId).string() +
                                   "：Not a directory");

  auto no_engine = ensure_kopia_repository(f.temp / "missing-kopia", f.data, kId, f.source, "local",
                                           "", f.finder());
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error(), "執行 Kopia repository create 失敗：No such file or directory");

  testing::write_text(f.data / "kopia-repos" / kId / "kopia.repository.f", "{}");
  auto no_engine_connect = ensure_kopia_repository(f.temp / "missing-kopia", f.data, kId, f.source,
                                                   "local", "", f.finder());
  ASSERT_FALSE(no_engine_connect);
  EXPECT_EQ(no_engine_connect.error(),
            "執行 Kopia repository connect 失敗：No such file or directory");

  f.kopia.answer("repository-connect", 1);
  auto no_cloud_engine = ensure_kopia_repository(f.temp / "missing-kopia", f.data, kId, f.source,
                                                 "cloud", "gdrive:x", f.finder());
  ASSERT_FALSE(no_cloud_engine);
  EXPECT_EQ(no_cloud_engine.error(), "建立雲端加密備份倉庫失敗：No such file or directory");

  auto bad_id = ensure_kopia_repository(f.kopia.path(), f.data, "../escape", f.source, "local", "",
                                        f.finder());
  ASSERT_FALSE(bad_id);
  EXPECT_FALSE(fs::exists(f.data / "escape"));
}

TEST(EnsureRepository, HostilePathsArriveAsOneArgumentAndThePasswordOnlyInTheEnvironment) {
  Fixture f;
  ::setenv(kPasswordPrefixOverride, "test-prefix-000", 1);
  std::string hostile = (f.temp / "a b'\"$(touch pwned);`touch pwned2`\n\xff-x").string();
  auto setup = f.ensure("local", hostile);
  ::unsetenv(kPasswordPrefixOverride);
  ASSERT_TRUE(setup) << setup.error();
  fs::path folder = fs::path(hostile) / "TidewatchRepo" / kId;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(f.temp / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));

  auto calls = f.kopia.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[4], folder.string());
  EXPECT_EQ(calls[0].args.size(), 9u);
  std::string password = std::string("test-prefix-000") + kId;
  for (const auto& call : calls) {
    EXPECT_EQ(call.env.at("KOPIA_PASSWORD"), password);
    EXPECT_FALSE(call.env.contains(kPasswordPrefixOverride));
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(password), std::string::npos);
  }
  // Nothing of ours holds the password.
  for (const auto& entry : fs::recursive_directory_iterator(f.data)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_text(entry.path()).find(password), std::string::npos);
    }
  }
}

// The first backup through `engine` to a folder on a disk, its calls then forgotten.
fs::path first_backup(Fixture& f) {
  f.program = f.engine;
  fs::path disk = f.temp / "Disk";
  auto setup = f.ensure("local", disk.string());
  EXPECT_TRUE(setup) << setup.error();
  f.kopia.forget_calls();
  return disk;
}

std::vector<Args> policy_args(const Fixture& f) {
  return {policy_settings_args(f), policy_ignore_args(f)};
}

TEST(AppliedPolicy, RunsOnlyWhenItDiffersFromTheOneAppliedLast) {
  Fixture f;
  f.program = f.engine;
  fs::path disk = f.temp / "Disk";
  auto first = f.ensure("local", disk.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->connected_now);
  auto calls = argv_of(f.kopia.calls());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][1], "create");
  EXPECT_EQ(std::vector<Args>(calls.begin() + 1, calls.end()), policy_args(f));
  // Only a digest is remembered: nothing of the password.
  std::string record = testing::read_text(f.policy_record());
  EXPECT_EQ(record.size(), 65u);
  EXPECT_EQ(record.find(repository_password(kId)), std::string::npos);

  // Unchanged: not a single engine run.
  f.kopia.forget_calls();
  auto second = f.ensure("local", disk.string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->connected_now);
  EXPECT_EQ(second->location, first->location);
  EXPECT_TRUE(f.kopia.calls().empty());

  // Any argument of the policy that changes (here the source) applies it again, once.
  f.source = f.temp / "other source";
  fs::create_directories(f.source);
  for (bool applied : {true, false}) {
    f.kopia.forget_calls();
    ASSERT_TRUE(f.ensure("local", disk.string()));
    EXPECT_EQ(argv_of(f.kopia.calls()), applied ? policy_args(f) : std::vector<Args>{});
  }

  // A configuration rewritten by other means is another connection.
  testing::write_text(f.config(), "connected elsewhere\n");
  f.kopia.forget_calls();
  ASSERT_TRUE(f.ensure("local", disk.string()));
  EXPECT_EQ(argv_of(f.kopia.calls()), policy_args(f));
}

TEST(AppliedPolicy, AMissingOrDamagedRecordAppliesItAgain) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& record);
  } cases[] = {
      {"missing", [](const fs::path& r) { fs::remove(r); }},
      {"empty", [](const fs::path& r) { testing::write_text(r, ""); }},
      {"corrupt", [](const fs::path& r) { testing::write_text(r, "\xff garbage"); }},
      {"another policy", [](const fs::path& r) { testing::write_text(r, std::string(64, 'a')); }},
      {"unreadable", [](const fs::path& r) { fs::remove(r), fs::create_directory(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path disk = first_backup(f);
    c.damage(f.policy_record());
    ASSERT_TRUE(f.ensure("local", disk.string()));
    EXPECT_EQ(argv_of(f.kopia.calls()), policy_args(f));
    f.kopia.forget_calls();
    ASSERT_TRUE(f.ensure("local", disk.string()));
    EXPECT_TRUE(f.kopia.calls().empty());
  }
}

TEST(AppliedPolicy, ANewOrReconnectedRepositoryAlwaysGetsIt) {
  Fixture f;
  fs::path disk = first_backup(f);
  fs::path folder = disk / "TidewatchRepo" / kId;
  testing::write_text(folder / "kopia.repository.f", "{}");

  // The configuration gone (the engine writes the same text again): connect, then the policy.
  fs::remove(f.config());
  auto connected = f.ensure("local", disk.string());
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->connected_now);
  auto calls = argv_of(f.kopia.calls());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][1], "connect");
  EXPECT_EQ(std::vector<Args>(calls.begin() + 1, calls.end()), policy_args(f));

  // A snapshot failed and the engine no longer opens the repository: reconnected, the policy
  // applied, and the next backup trusts the new connection.
  testing::write_text(f.stale_mark, "");
  f.kopia.forget_calls();
  auto fresh = f.reconnect("local", disk.string());
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(fresh->has_value());
  EXPECT_TRUE((*fresh)->connected_now);
  calls = argv_of(f.kopia.calls());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], concat({{"repository", "status"}, f.config_args()}));
  EXPECT_EQ(calls[1][1], "connect");
  EXPECT_EQ(std::vector<Args>(calls.begin() + 2, calls.end()), policy_args(f));
  f.kopia.forget_calls();
  ASSERT_TRUE(f.ensure("local", disk.string()));
  EXPECT_TRUE(f.kopia.calls().empty());
}

TEST(AppliedPolicy, AFailingPolicyFailsTheSetupWithTheEngineError) {
  // A fresh repository: the first failing policy call ends the setup.
  struct Case {
    const char* name;
    std::string err, expected;
  } cases[] = {
      {"with stderr", "ERROR cannot save\n", "Kopia 備份原則設定失敗：ERROR cannot save"},
      {"without stderr", "", "Kopia 備份原則設定失敗：未知錯誤"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.kopia.answer("policy-set", 1, "", c.err);
    auto setup = f.ensure("local", (f.temp / "Disk").string());
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), c.expected);
    auto calls = argv_of(f.kopia.calls());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], policy_settings_args(f));
  }

  // A trusted configuration that the engine still accepts: the policy's own failure, after one
  // status run. Nothing stays remembered, not even the policy applied before (its settings may
  // be applied while its patterns are not), so going back to it applies it again.
  Fixture f;
  fs::path disk = first_backup(f);
  fs::path first_source = f.source;
  f.source = f.temp / "other source";
  fs::create_directories(f.source);
  testing::write_text(f.failing_adds_mark, "");
  auto failed = f.ensure("local", disk.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Kopia 備份原則設定失敗：ERROR cannot save the policy");
  std::vector<Args> expected = {policy_settings_args(f), policy_ignore_args(f),
                                concat({{"repository", "status"}, f.config_args()})};
  EXPECT_EQ(argv_of(f.kopia.calls()), expected);
  EXPECT_FALSE(fs::exists(f.policy_record()));
  fs::remove(f.failing_adds_mark);
  f.source = first_source;
  f.kopia.forget_calls();
  ASSERT_TRUE(f.ensure("local", disk.string()));
  EXPECT_EQ(argv_of(f.kopia.calls()), policy_args(f));

  // A stale configuration fails the policy too: reconnected, and the policy then holds.
  f.source = f.temp / "other source";
  testing::write_text(f.stale_mark, "");
  f.kopia.forget_calls();
  auto reconnected = f.ensure("local", disk.string());
  ASSERT_TRUE(reconnected) << reconnected.error();
  EXPECT_TRUE(reconnected->connected_now);
  auto calls = argv_of(f.kopia.calls());
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], policy_settings_args(f));
  EXPECT_EQ(calls[1][1], "status");
  EXPECT_EQ(calls[2][1], "create");
  EXPECT_EQ(std::vector<Args>(calls.begin() + 3, calls.end()), policy_args(f));
}

// The engine run of a backup, through `f.program`, to `disk`.
Result<EngineRun> backup(const Fixture& f, const fs::path& disk) {
  SnapshotRequest request{f.data, kId, f.source.string(), "local", disk.string(), std::nullopt};
  OperationControl control;
  ProgressSink sink = [](ProgressEvent) {};
  VersionName name{{}, "snap-20260101-120000-000", "2026-01-01T12:00:00+08:00"};
  ScanTotals totals;
  std::vector<ScannedFile> scanned;
  std::vector<ScannedItem> items;
  std::vector<std::string> skipped;
  return make_kopia_version(
      {request, control, sink, name, totals, scanned, items, skipped, f.program});
}

TEST(StaleConnection, AFailedSnapshotReconnectsOnlyWhenTheConnectionIsWhatFailed) {
  const std::string snapshot_json = R"({"id":"0123","rootEntry":{"obj":"k0123"}})";
  struct Case {
    const char* name;
    bool earlier_backup, stale;
    int snapshot_exit;  // of every snapshot run that is not stale
    std::vector<std::string> calls;
    std::string error;  // empty: the version is made
  } cases[] = {
      {"stale: reconnected, the policy applied, the snapshot run once more",
       true,
       true,
       0,
       {"snapshot create", "repository status", "repository create", "policy set", "policy set",
        "snapshot create"},
       ""},
      {"stale, and the second snapshot fails as well",
       true,
       true,
       1,
       {"snapshot create", "repository status", "repository create", "policy set", "policy set",
        "snapshot create"},
       "Kopia 建立快照失敗：ERROR disk full"},
      {"the snapshot's own failure: the connection stays",
       true,
       false,
       1,
       {"snapshot create", "repository status"},
       "Kopia 建立快照失敗：ERROR disk full"},
      {"connected in this backup: nothing to ask",
       false,
       false,
       1,
       {"repository create", "policy set", "policy set", "snapshot create"},
       "Kopia 建立快照失敗：ERROR disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.program = f.engine;
    fs::path disk = f.temp / "Disk";
    if (c.earlier_backup) first_backup(f);
    if (c.stale) testing::write_text(f.stale_mark, "");
    f.kopia.answer("snapshot-create", c.snapshot_exit, snapshot_json,
                   c.snapshot_exit == 0 ? "" : "ERROR disk full\n");
    auto run = backup(f, disk);
    std::vector<std::string> calls;
    for (const auto& call : f.kopia.calls()) calls.push_back(call.args[0] + " " + call.args[1]);
    EXPECT_EQ(calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->record.kopia_snapshot_id, "0123");
      EXPECT_EQ(run->record.storage_dir, (disk / "TidewatchRepo" / kId).string());
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), c.error);
    }
  }
}

TEST(RepositoryLocations, FollowTheDestination) {
  fs::path data = "/data";
  struct Case {
    std::string type, target;
    fs::path expected;
  } cases[] = {
      {"local", "/Volumes/Disk", "/Volumes/Disk/TidewatchRepo/P"},
      {"nas", "  /mnt/share ", "/mnt/share/TidewatchRepo/P"},
      {"nas", "  ", "/data/kopia-repos/P"},
      {"local", "", "/data/kopia-repos/P"},
      {"usb", "/Volumes/Disk", "/data/kopia-repos/P"},
      {"Local", "/Volumes/Disk", "/data/kopia-repos/P"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_repository_folder(data, "P", c.type, c.target), c.expected) << c.type;
  EXPECT_EQ(cloud_repository_text(" gdrive:Backups// ", "P"), "gdrive:Backups/HarborkeepRepo/P");
  EXPECT_EQ(cloud_repository_text("gdrive:", "P"), "gdrive:/HarborkeepRepo/P");
}

}  // namespace
}  // namespace hk
