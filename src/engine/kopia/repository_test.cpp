#include "engine/kopia/repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kopia/commands.h"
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

// A data directory, a source folder, a recording kopia and a recording rclone.
struct Fixture {
  TempDir temp;
  fs::path data = temp / "data";
  fs::path source = temp / "source";
  RecordingProgram kopia{temp / "bin" / "kopia"};
  RecordingProgram rclone{temp / "bin" / "rclone"};

  Fixture() { fs::create_directories(source); }

  BinaryFinder finder(bool with_rclone = true) const {
    return [this, with_rclone](std::string_view name) -> std::optional<fs::path> {
      if (name == "rclone" && with_rclone) return rclone.path();
      return std::nullopt;
    };
  }
  Result<RepositorySetup> ensure(std::string_view type, std::string_view target,
                                 bool with_rclone = true) const {
    return ensure_kopia_repository(kopia.path(), data, kId, source, type, target,
                                   finder(with_rclone));
  }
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

  // The configuration now exists and the engine accepts it: only the policy runs again.
  testing::write_text(f.config(), "{}");
  f.kopia.forget_calls();
  auto again = f.ensure("nas", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->location, folder.string());
  calls = f.kopia.calls();
  std::vector<Args> expected = {concat({{"repository", "status"}, f.config_args()}),
                                policy_settings_args(f), policy_ignore_args(f)};
  EXPECT_EQ(argv_of(calls), expected);
  expect_rclone_env(calls[0], f);

  // A configuration the engine refuses leads to a fresh connect.
  f.kopia.answer("repository-status", 1);
  f.kopia.forget_calls();
  ASSERT_TRUE(f.ensure("nas", ""));
  calls = f.kopia.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].args[1], "connect");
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
