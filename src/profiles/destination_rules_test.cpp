#include "profiles/destination_rules.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Both hosts' rules against one temporary tree: a volumes folder with a mounted-looking
// volume, a volume that links to "/", and a home folder.
class DestinationRules : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path volumes = temp / "Volumes";
  std::unique_ptr<platform::Platform> mac = platform::make_macos_platform(volumes);

  void SetUp() override {
    fs::create_directories(volumes / "Backup");
    fs::create_directories(temp / "home" / "amy");
    fs::create_symlink("/", volumes / "Macintosh HD");
    fs::create_symlink(temp / "home", volumes / "Elsewhere");
  }
  std::string at(const fs::path& p) { return p.string(); }
};

TEST_F(DestinationRules, Availability) {
  static const struct {
    const char* type;
    std::string path;
    bool online;
  } cases[] = {
      {"cloud", "gdrive:Backups", true},
      {"cloud", "   ", false},
      {"Cloud", "gdrive:Backups", false},  // only the exact word skips the check
      {"local", "", false},
      {"local", "/", true},
      {"local", "/no-such-top-level-folder", false},
      {"nas", "/no/such/parent/folder", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_target_available(c.type, c.path, *mac), c.online) << c.path;

  EXPECT_TRUE(is_target_available("local", at(volumes / "Backup"), *mac));
  EXPECT_TRUE(is_target_available("local", "  " + at(volumes / "Backup" / "new") + " ", *mac));
  EXPECT_FALSE(is_target_available("local", at(volumes / "Unplugged"), *mac));
  EXPECT_FALSE(is_target_available("local", at(volumes / "Unplugged") + "/", *mac));
  EXPECT_TRUE(is_target_available("local", at(temp / "home" / "amy" / "NotYet"), *mac));
  EXPECT_FALSE(is_target_available("local", at(temp / "home" / "gone" / "NotYet"), *mac));
}

// A share mounted at a lasting mount point leaves its folder behind when it goes away: below
// a volumes root only a mounted volume is online, whatever folders are still there.
TEST(DestinationRulesOnLinux, BelowAVolumesRootOnlyAMountedVolumeIsOnline) {
  TempDir temp;
  fs::path media = temp / "media", mnt = temp / "mnt";
  for (const fs::path& folder :
       {media / "alice" / "Disk" / "Backups", mnt / "share" / "Backups", temp / "home" / "amy"})
    fs::create_directories(folder);
  testing::write_text(temp / "mountinfo",
                      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                      "2 1 8:17 / " +
                          (media / "alice" / "Disk").string() + " rw - ext4 /dev/sdb1 rw\n");
  auto host = platform::make_linux_platform({{media, mnt}, "/", temp / "mountinfo"});
  static const struct {
    fs::path path;
    bool online;
  } cases[] = {
      {media / "alice" / "Disk" / "Backups", true},
      {media / "alice" / "Disk" / "NotYet", true},
      {mnt / "share" / "Backups", false},
      {mnt / "share" / "NotYet", false},
      {mnt / "share", false},
      {temp / "home" / "amy" / "NotYet", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_target_available("nas", c.path.string(), *host), c.online) << c.path;
}

TEST_F(DestinationRules, SystemDiskOnMac) {
  static const struct {
    const char* type;
    std::string path;
    bool system;
  } cases[] = {
      {"local", "/Users/amy/Backups", true},  // not under the volumes folder
      {"nas", "/Users/amy/Backups", false},   // only "local" destinations count
      {"cloud", "gdrive:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_disk_target(c.type, c.path, *mac), c.system);
  EXPECT_TRUE(is_system_disk_target("local", at(volumes / "Macintosh HD" / "Backups"), *mac));
  EXPECT_FALSE(is_system_disk_target("local", at(volumes / "Backup" / "x"), *mac));
  EXPECT_FALSE(is_system_disk_target("local", at(volumes / "Elsewhere" / "x"), *mac));
  EXPECT_FALSE(is_system_disk_target("local", at(volumes / "Unplugged"), *mac));
  EXPECT_TRUE(is_system_disk_target("local", at(volumes) + "/", *mac));  // empty volume name
}

TEST_F(DestinationRules, LinuxVolumesRootsAndDevices) {
  fs::path media = temp / "media";
  fs::create_directories(media / "amy" / "USB");
  testing::write_text(temp / "mountinfo", "2 1 8:17 / " + (media / "amy" / "USB").string() +
                                              " rw - vfat /dev/sdb1 rw\n");
  // The temporary tree is on one device; naming it the system root makes its folders system
  // disk, naming another device's folder ("/proc") makes them external.
  auto on_this_device =
      platform::make_linux_platform({{media / "amy", media}, temp.path(), temp / "mountinfo"});
  auto on_other_device =
      platform::make_linux_platform({{media / "amy", media}, "/proc", temp / "mountinfo"});

  EXPECT_FALSE(is_target_available("local", at(media / "amy" / "Unplugged"), *on_this_device));
  EXPECT_FALSE(is_target_available("local", at(media / "Unplugged"), *on_this_device));
  EXPECT_TRUE(is_target_available("local", at(media / "amy" / "USB" / "new"), *on_this_device));

  // A volume folder present on the system device is the system disk (an unmounted mount
  // point fills the root file system); a missing one is not.
  EXPECT_TRUE(is_system_disk_target("local", at(media / "amy" / "USB" / "b"), *on_this_device));
  EXPECT_FALSE(is_system_disk_target("local", at(media / "amy" / "Gone" / "b"), *on_this_device));
  EXPECT_FALSE(is_system_disk_target("local", at(media / "amy" / "USB" / "b"), *on_other_device));
  // Elsewhere the nearest existing folder decides.
  EXPECT_TRUE(
      is_system_disk_target("local", at(temp / "home" / "amy" / "new" / "deep"), *on_this_device));
  EXPECT_FALSE(is_system_disk_target("local", at(temp / "home" / "amy"), *on_other_device));
}

TEST(InstalledDataDir, FollowsEachHost) {
  auto env = [](std::map<std::string, std::string> vars) -> platform::Environment {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto mac = platform::make_macos_platform();
  auto linux_host = platform::make_linux_platform({});
  EXPECT_EQ(mac->installed_data_dir(env({{"HOME", "/Users/amy"}})),
            fs::path("/Users/amy/Library/Application Support/Harborkeep"));
  EXPECT_EQ(mac->installed_data_dir(env({})), std::nullopt);
  EXPECT_EQ(linux_host->installed_data_dir(env({{"HOME", "/home/amy"}})),
            fs::path("/home/amy/.local/share/Harborkeep"));
  EXPECT_EQ(linux_host->installed_data_dir(env({{"HOME", "/home/amy"}, {"XDG_DATA_HOME", "/x"}})),
            fs::path("/x/Harborkeep"));
  EXPECT_EQ(linux_host->installed_data_dir(env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}})),
            fs::path("/h/.local/share/Harborkeep"));  // a relative XDG path is invalid
  EXPECT_EQ(linux_host->installed_data_dir(env({})), std::nullopt);
}

}  // namespace
}  // namespace hk
