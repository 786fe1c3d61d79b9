/*
 * Pins the argument order, streams and environment names of the engine's command lines, and what
 * is read from its outputs. The builders return Command values that are compared field by field
 * and not started, so no engine program has to exist at /opt/kopia. The own-folder rules are
 * checked against real folders and a symbolic link in a temporary directory, because they depend
 * on how paths resolve. The password test changes the process environment and unsets the variable
 * at its end.
 */
#include "engine/kopia/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Matches on the name alone: a variable with a wrong or empty value still counts as present.
bool has_env(const Command& command, const std::string& name) {
  return std::any_of(command.env.begin(), command.env.end(),
                     [&](const auto& entry) { return entry.first == name; });
}

TEST(KopiaCommands, OwnExclusionsGoBeforeTheBuiltInOnesAsSingleItems) {
  EngineProfile profile = engine_profile("/opt/kopia", "/data", "P");
  // Index 1 is the second policy call, the one that adds patterns.
  Args plain = kopia_policy_cmds(profile, "/src")[1].args;
  Args own =
      kopia_policy_cmds(profile, "/src", {"*.iso", "--clear-ignore", "node_modules", "!a b"})[1]
          .args;
  // The built-in patterns close the call as two arguments each, "--add-ignore" and the pattern, so
  // the last 2 * 28 = 56 arguments are theirs and what precedes them is the bare command.
  size_t prefix = plain.size() - 2 * kEngineIgnorePatterns.size();
  Args expected(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(prefix));
  // A pattern that is an option's text stays a value; a built-in one is not added twice.
  for (const char* item :
       {"--add-ignore=*.iso", "--add-ignore=--clear-ignore", "--add-ignore=!a b"})
    expected.push_back(item);
  // Of the four patterns given, node_modules is already built in and drops out, so `own` is three
  // arguments longer than `plain` and ends in the same 56.
  expected.insert(expected.end(), plain.begin() + static_cast<std::ptrdiff_t>(prefix), plain.end());
  EXPECT_EQ(own, expected);
}

TEST(KopiaCommands, SnapshotRestoreDeleteAndMaintenanceLines) {
  EngineProfile profile = engine_profile("/opt/kopia", "/data", "P");
  EXPECT_EQ(profile.config, fs::path("/data/kopia-configs/P.config"));
  struct Case {
    Command command;
    Args args;
    // Expected of standard output and standard error alike.
    Stdio streams;
  } cases[] = {
      {kopia_snapshot_create_cmd(profile, "/src"),
       {"snapshot", "create", "/src", "--config-file", "/data/kopia-configs/P.config", "--json"},
       Stdio::capture},
      {kopia_restore_cmd(profile, "k0123", "/restore"),
       {"restore", "k0123", "/restore", "--config-file", "/data/kopia-configs/P.config",
        "--overwrite-files", "--overwrite-directories"},
       Stdio::capture},
      {kopia_restore_file_cmd(profile, "k0123", "docs/a b.txt", "/tmp/a b.txt"),
       {"restore", "k0123/docs/a b.txt", "/tmp/a b.txt", "--config-file",
        "/data/kopia-configs/P.config", "--overwrite-files"},
       Stdio::capture},
      {kopia_snapshot_delete_cmd(profile, "abc123"),
       {"snapshot", "delete", "abc123", "--delete", "--config-file",
        "/data/kopia-configs/P.config"},
       Stdio::discard},
      {kopia_snapshot_verify_cmd(profile, "abc123"),
       {"snapshot", "verify", "abc123", "--verify-files-percent", "100", "--config-file",
        "/data/kopia-configs/P.config", "--json"},
       Stdio::capture},
      {kopia_maintenance_cmd(profile),
       {"maintenance", "run", "--full", "--config-file", "/data/kopia-configs/P.config"},
       Stdio::discard},
  };
  for (const auto& c : cases) {
    // The first word alone would not tell the rows apart: three begin with "snapshot" and two with
    // "restore".
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(c.command.program, fs::path("/opt/kopia"));
    EXPECT_EQ(c.command.args, c.args);
    EXPECT_EQ(c.command.out, c.streams);
    EXPECT_EQ(c.command.err, c.streams);
    EXPECT_TRUE(has_env(c.command, "KOPIA_PASSWORD"));
    EXPECT_TRUE(has_env(c.command, "RCLONE_CONFIG"));
  }
  // The version is asked of the program without any profile, so no password may be in the child's
  // added environment.
  Command version = kopia_version_cmd("/opt/kopia");
  EXPECT_EQ(version.args, Args{"--version"});
  EXPECT_TRUE(version.env.empty());
}

TEST(KopiaCommands, OwnFoldersInsideTheSourceBecomeAnchoredIgnores) {
  testing::TempDir temp;
  fs::path source = temp / "home";
  fs::create_directories(source / "odd [1]*");
  fs::create_directory_symlink(source, temp / "home-link");
  // The source is given through the link and most folders through the real path, so rules come out
  // only if both sides are resolved first. Of the five folders, temp/data lies outside and the
  // source itself would exclude the whole backup; neither gives a rule. The Backups folder does
  // not exist, yet still gets one.
  EXPECT_EQ(own_folder_ignores(temp / "home-link",
                               {source / "Backups" / "TidewatchRepo" / "prof-1", temp / "data",
                                source / "odd [1]*" / "a b", source, temp / "home-link" / "x"}),
            (std::vector<std::string>{"/Backups/TidewatchRepo/prof-1/", "/odd\\ \\[1\\]\\*/a\\ b/",
                                      "/x/"}));
  std::vector<Command> policy =
      kopia_policy_cmds(engine_profile("/opt/kopia", "/data", "P"), "/src", {}, {"/data/"});
  // Own folders follow the built-in patterns, so their rule is the very last argument and no later
  // "!" can undo it.
  EXPECT_EQ(policy[1].args.back(), "/data/");
  EXPECT_EQ(policy[1].args[policy[1].args.size() - 2], "--add-ignore");
}

TEST(KopiaCommands, PathsThatLookLikeOptionsBecomeAbsolute) {
  EngineProfile profile = engine_profile("/opt/kopia", "/data", "P");
  std::string cwd = fs::current_path().string();
  // Index 2 is the source, right after "snapshot create"; below, index 4 is the value of "--path".
  EXPECT_EQ(kopia_snapshot_create_cmd(profile, "-rf").args[2], cwd + "/-rf");
  EXPECT_EQ(kopia_local_repository_cmd(profile, RepositoryVerb::create, "--all").args[4],
            cwd + "/--all");
  EXPECT_EQ(engine_path_arg("/already/absolute"), "/already/absolute");
}

TEST(KopiaCommands, ReadsVersionAndSnapshotOutputs) {
  EXPECT_EQ(parse_kopia_version("0.17.0 build: abc from: x\n"), "0.17.0");
  EXPECT_EQ(parse_kopia_version("\n  0.18.1\n"), "0.18.1");
  EXPECT_EQ(parse_kopia_version(" \n"), std::nullopt);

  auto full = parse_snapshot_output(
      R"(  {"id":"0123abcd","source":{},"rootEntry":{"name":"src","obj":"k99"}})"
      "\n");
  EXPECT_EQ(full.id, "0123abcd");
  EXPECT_EQ(full.root_object, "k99");
  // A number for the id and a null root object are valid JSON of the wrong type: both members read
  // as absent.
  auto odd = parse_snapshot_output(R"({"id":7,"rootEntry":{"obj":null}})");
  EXPECT_EQ(odd.id, std::nullopt);
  EXPECT_EQ(odd.root_object, std::nullopt);
  auto garbage = parse_snapshot_output("error: not json");
  EXPECT_EQ(garbage.id, std::nullopt);
}

TEST(KopiaCommands, PasswordPrefixOverrideIsReadAtEachUse) {
  std::string built = repository_password("P");
  // 15 characters of prefix and the one-letter id. The override must not be set when the test
  // starts, or `built` would hold it instead of the build's own prefix.
  EXPECT_EQ(built.size(), 16u);
  ::setenv(kPasswordPrefixOverride, "override-prefix", 1);
  EXPECT_EQ(repository_password("P"), "override-prefixP");
  ::setenv(kPasswordPrefixOverride, "", 1);
  // An empty override counts as unset and gives the built-in prefix back.
  EXPECT_EQ(repository_password("P"), built);
  ::unsetenv(kPasswordPrefixOverride);
}

}  // namespace
}  // namespace hk
