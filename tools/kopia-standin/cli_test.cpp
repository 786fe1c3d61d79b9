/*
 * Feeds argument lists to parse_command_line and checks both the parsed invocation and the wording
 * of refusals. The accepted calls mix "--flag value" with "--flag=value" and put flags after the
 * command words. No process is started and no path is opened, so the paths are plain text here.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace hk::standin {
namespace {

TEST(CommandLine, ParsesTheCallsTheApplicationMakes) {
  auto policy = parse_command_line({"policy", "set", "/src", "--config-file", "/c", "--compression",
                                    "zstd", "--ignore-file-errors=true", "--clear-ignore",
                                    "--add-ignore", "node_modules", "--add-ignore", "*.tmp"});
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->command, Command::kPolicySet);
  // "zstd" and the ignore patterns also stand alone in the list; they must be consumed by their
  // flags and not end up as further targets.
  EXPECT_EQ(policy->arguments, std::vector<std::string>{"/src"});
  EXPECT_EQ(policy->value("config-file"), "/c");
  EXPECT_EQ(policy->value("ignore-file-errors"), "true");
  // A repeated flag keeps each value, in the order given.
  EXPECT_EQ(policy->all_values("add-ignore"), (std::vector<std::string>{"node_modules", "*.tmp"}));
  EXPECT_TRUE(policy->switch_or("clear-ignore", false));

  auto create =
      parse_command_line({"repository", "create", "filesystem", "--path", "/r", "--config-file=/c",
                          "--no-persist-credentials", "--no-check-for-updates"});
  ASSERT_TRUE(create) << create.error();
  EXPECT_EQ(create->command, Command::kRepositoryCreateFilesystem);
  // The fallback is true, so a false result proves that the negated switch was recorded and not
  // merely absent.
  EXPECT_FALSE(create->switch_or("persist-credentials", true));

  auto del = parse_command_line({"snapshot", "delete", "abc", "--delete", "--config-file", "/c"});
  ASSERT_TRUE(del) << del.error();
  // "delete" occurs as a command word and as a switch, and the two must not be confused.
  EXPECT_EQ(del->command, Command::kSnapshotDelete);
  EXPECT_TRUE(del->switch_or("delete", false));

  auto version = parse_command_line({"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->command, Command::kVersion);
}

TEST(CommandLine, ParsesVerifyAsTheRealEngineSpellsIt) {
  auto verify = parse_command_line({"snapshot", "verify", "0123abcd", "--verify-files-percent=12.5",
                                    "--sources", "/a", "--sources=/b", "--file-parallelism", "4"});
  ASSERT_TRUE(verify) << verify.error();
  EXPECT_EQ(verify->command, Command::kSnapshotVerify);
  EXPECT_EQ(verify->arguments, std::vector<std::string>{"0123abcd"});
  // Values stay text; the parser does not check that this is a number.
  EXPECT_EQ(verify->value("verify-files-percent"), "12.5");
  // The two spellings of the flag feed the same list.
  EXPECT_EQ(verify->all_values("sources"), (std::vector<std::string>{"/a", "/b"}));
  // Naming no snapshot is allowed, because the command has a minimum of zero arguments.
  ASSERT_TRUE(parse_command_line({"snapshot", "verify"}));
}

TEST(CommandLine, RefusesWhatItDoesNotKnow) {
  // Each message is only a fragment, searched for inside the full error, so the cases do not
  // depend on the whole text.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "expected command"},
      {{"snapshot", "create", "/s", "--bogus"}, "unknown long flag '--bogus'"},
      {{"snapshot", "create", "/s", "--password", "x"}, "unknown long flag '--password'"},
      {{"restore", "a", "b", "--full"}, "unknown long flag '--full'"},  // known, wrong command
      {{"snapshot", "create"}, "required argument 'source'"},
      {{"restore", "a", "b", "c"}, "unexpected c"},
      {{"snapshot", "frobnicate"}, "expected command but got \"frobnicate\""},
      {{"repository", "create", "filesystem", "--path"}, "expected argument for flag '--path'"},
      {{"maintenance", "run", "--full=maybe"}, "invalid boolean value"},
      {{"snapshot", "list", "-x"}, "unknown short flag"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    // Must stop the test on success, since there would be no error to read in the lines below.
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_NE(parsed.error().find(c.message), std::string::npos) << parsed.error();
    // The common prefix is checked apart from the fragment, so each kind of refusal is shown to
    // carry it.
    EXPECT_TRUE(parsed.error().starts_with("kopia: error: ")) << parsed.error();
  }
}

}  // namespace
}  // namespace hk::standin
