/*
 * Runs both queries against platforms built for the test, with a temporary folder in place of the
 * real volumes and a lambda in place of the process environment. Records are compared as compact
 * JSON, which covers the texts and the key order together.
 */
#include "targets/local_disks.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

platform::Environment home_is(std::string home) {
  return [home](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

TEST(ListSystemDisks, NamesAndKindsFromTheVolumes) {
  TempDir temp;
  fs::path volumes = temp / "Volumes";
  fs::create_directories(volumes / "Backup");
  // The link to "/" is the volume expected to come out as the system disk; the plain folder beside
  // it is external.
  fs::create_symlink("/", volumes / "Macintosh HD");
  // Keyed by path, so the order in which volumes are listed doesn't matter.
  std::map<std::string, std::string> seen;
  for (const auto& disk : list_system_disks(*platform::make_macos_platform(volumes)))
    seen[disk.path] = dump_compact(Json(disk));
  std::string root = volumes.string();
  std::map<std::string, std::string> expected = {
      {root + "/Backup",
       R"({"name":"Backup（外接／資料碟）","path":")" + root + R"(/Backup","kind":"external"})"},
      {root + "/Macintosh HD", R"({"name":"Macintosh HD（系統磁碟）","path":")" + root +
                                   R"(/Macintosh HD","kind":"system"})"}};
  EXPECT_EQ(seen, expected);
}

TEST(UserHomeInfo, LabelPathAndHost) {
  TempDir temp;
  fs::create_directories(temp / "alice");
  std::string alice = (temp / "alice").string();
  // The trailing slash must survive in the path but not empty the name in the label.
  auto linux_info = get_user_home_info(home_is(alice + "/"), *platform::make_linux_platform({}));
  ASSERT_TRUE(linux_info);
  EXPECT_EQ(
      dump_compact(Json(*linux_info)),
      R"({"label":"我的電腦（alice）","path":")" + alice +
          R"(/","os":"linux","included_summary":"涵蓋桌面、文件、圖片、影片、音樂與下載（已自動排除系統快取與暫存垃圾）"})");
  auto mac_root = get_user_home_info(home_is("/"), *platform::make_macos_platform());
  ASSERT_TRUE(mac_root);
  EXPECT_EQ(mac_root->label, "我的電腦（我的電腦）");
  EXPECT_EQ(mac_root->os, "macos");
  // A HOME naming a folder that doesn't exist gives no info at all.
  EXPECT_EQ(get_user_home_info(home_is(alice + "/missing"), *platform::make_macos_platform()),
            std::nullopt);
}

}  // namespace
}  // namespace hk
