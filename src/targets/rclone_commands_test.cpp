/*
 * Checks the built commands as data, without running rclone, and feeds the version parser literal
 * outputs. Argument vectors are compared whole, so an added, missing or reordered argument fails.
 */
#include "targets/rclone_commands.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

using Args = std::vector<std::string>;

TEST(RcloneCommands, ArgumentsInOrder) {
  EXPECT_EQ(rclone_listremotes_cmd("/bin/rclone", "/d/rclone.conf").args,
            (Args{"listremotes", "--long", "--config", "/d/rclone.conf"}));
  Command create = rclone_config_create_cmd("/bin/rclone", "gdrive", "drive",
                                            {"scope=drive.file", "client_id=a", "client_secret=b"},
                                            "/d/rclone.conf");
  EXPECT_EQ(create.args, (Args{"config", "create", "gdrive", "drive", "scope=drive.file",
                               "client_id=a", "client_secret=b", "--config", "/d/rclone.conf"}));
  Command version = rclone_version_cmd("/bin/rclone");
  EXPECT_EQ(version.args, Args{"--version"});
  EXPECT_TRUE(version.env.empty());
}

// Covers repeated blanks, CRLF endings, a one-word line and empty output. "\nrclone v1" gives
// nothing because only the first line counts, even when a later one holds a version.
TEST(RcloneCommands, VersionWordOfTheFirstLine) {
  struct Case {
    const char* out;
    std::optional<std::string> expected;
  } cases[] = {
      {"rclone v1.60.1-DEV\n- os/version: debian\n", "v1.60.1-DEV"},
      {"rclone   v1.66.0\r\n", "v1.66.0"},
      {"  v1.2.3  \r\nmore", "v1.2.3"},
      {"\nrclone v1", std::nullopt},
      {"", std::nullopt},
  };
  // The raw output is printed on failure to identify the case.
  for (const auto& c : cases) EXPECT_EQ(parse_rclone_version(c.out), c.expected) << c.out;
}

}  // namespace
}  // namespace hk
