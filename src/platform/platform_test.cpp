/*
 * Checks the platform layer against temporary folders and hand-written mountinfo text, so that
 * both the Linux and the macOS implementation run on whichever host builds the tests. Environments
 * come from maps through `env_of`, and volume roots are passed to the factories. The tables for
 * home folders and share forms put the same inputs to both hosts, which shows where the answers
 * must agree and where only Linux says yes.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace hk::platform {
namespace {

namespace fs = std::filesystem;
using hk::testing::TempDir;
using hk::testing::write_text;

// The lambda keeps its own copy of the map, so the returned Environment may outlive the argument.
// A name missing from the map reads as unset, while one mapped to "" reads as set but empty.
Environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The second line has the root "/mnt1" before its mount point, so picking the wrong field would
// show. "garbage line" has two fields and the blank one none; both are skipped without ending the
// parse. "\134" is 64 + 3*8 + 4 = 92, a backslash, and "\011" is 8 + 1 = 9, a tab.
TEST(Mountinfo, ReadsMountPointsWithTheKernelEscapes) {
  std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "36 35 98:0 /mnt1 /media/alice/My\\040Disk rw,noatime master:1 - ext3 /dev/sdb1 rw\n"
      "37 35 98:1 / /mnt/back\\134slash\\011tab rw shared:2 - cifs //nas/share rw\n"
      "garbage line\n"
      "\n"
      "38 35 98:2 / /run/media/alice/USB rw - vfat /dev/sdc1 rw";  // no final newline
  std::vector<fs::path> expected = {"/proc", "/media/alice/My Disk", "/mnt/back\\slash\ttab",
                                    "/run/media/alice/USB"};
  EXPECT_EQ(parse_mountinfo_mount_points(text), expected);
}

TEST(LinuxVolumes, ListsMountsUnderTheRootsAndTellsTheSystemDiskByDevice) {
  TempDir temp;
  fs::path media = temp / "media", user = media / "alice", mnt = temp / "mnt";
  // "unplugged" is left out on purpose: the mountinfo below names it, and a mount whose folder is
  // missing must not be listed.
  for (const fs::path& folder : {user / "Disk", user / "My Disk", mnt / "nas", temp / "srv"})
    fs::create_directories(folder);
  // Writes spaces the way the kernel does, the reverse of the parser's decoding, so that "My Disk"
  // stays one field.
  auto escaped = [](const fs::path& p) {
    std::string text = p.string();
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  };
  auto line = [&](int id, const fs::path& point) {
    return std::to_string(id) + " 1 8:1 / " + escaped(point) + " rw - ext4 /dev/x rw\n";
  };
  // Of nine mounts three remain: "/" and "srv" lie outside the roots, the second "Disk" is a
  // repeat, "unplugged" has no folder, and the last two are roots themselves.
  write_text(temp / "mountinfo", line(1, "/") + line(2, user / "Disk") + line(3, temp / "srv") +
                                     line(4, user / "My Disk") + line(5, mnt / "nas") +
                                     line(6, user / "Disk") +        // mounted over: once
                                     line(7, mnt / "unplugged") +    // folder gone
                                     line(8, user) + line(9, mnt));  // roots are no volumes

  // `user` lies inside `media` and both are roots, so `user` must be refused as a volume although
  // it is below another root.
  LinuxRoots roots{{user, media, mnt}, temp.path(), temp / "mountinfo"};
  auto same_device = make_linux_platform(roots)->mounted_volumes();
  ASSERT_EQ(same_device.size(), 3u);
  EXPECT_EQ(same_device[0].path, user / "Disk");
  EXPECT_EQ(same_device[1].path, user / "My Disk");
  EXPECT_EQ(same_device[2].path, mnt / "nas");
  // The volumes are plain folders in the temporary tree, on the same device as `system_root`, so
  // each counts as system disk whatever device number mountinfo gives.
  for (const auto& volume : same_device) EXPECT_TRUE(volume.system);

  roots.system_root = "/proc";  // never the device of a folder we made
  for (const auto& volume : make_linux_platform(roots)->mounted_volumes())
    EXPECT_FALSE(volume.system);

  // A mountinfo that cannot be read must give an empty list, not an error.
  roots.mountinfo = temp / "missing";
  EXPECT_TRUE(make_linux_platform(roots)->mounted_volumes().empty());
}

TEST(MacVolumes, StartupDiskIsTheLinkToRoot) {
  TempDir temp;
  fs::path volumes = temp / "Volumes";
  fs::create_directories(volumes / "Backup Disk");
  fs::create_directories(temp / "elsewhere");
  // The four kinds of entry that matter beside a real folder: a link to "/" is the startup disk, a
  // link to another folder is an ordinary volume, and a dangling link and a plain file are no
  // volumes.
  fs::create_symlink("/", volumes / "Macintosh HD");
  fs::create_symlink(temp / "elsewhere", volumes / "Linked");
  fs::create_symlink(temp / "gone", volumes / "Dangling");
  write_text(volumes / "notes.txt", "x");

  // Keyed by name because the order of a directory listing is not fixed.
  std::map<std::string, bool> seen;
  for (const auto& volume : make_macos_platform(volumes)->mounted_volumes()) {
    // The path must stay the entry in the volumes folder, not the place a link leads to.
    EXPECT_EQ(volume.path.parent_path(), volumes);
    seen[volume.path.filename().string()] = volume.system;
  }
  std::map<std::string, bool> expected = {
      {"Backup Disk", false}, {"Macintosh HD", true}, {"Linked", false}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(make_macos_platform(temp / "no-volumes")->mounted_volumes().empty());
}

// In the third case USERPROFILE is a good folder, yet nothing is expected: a HOME that is set wins
// even when its folder is missing.
TEST(HomeFolder, HomeThenUserprofileAndOnlyAnExistingFolder) {
  TempDir temp;
  write_text(temp / "file", "x");
  std::string home = temp.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> expected;
  } cases[] = {
      {{{"HOME", home}}, temp.path()},
      {{{"USERPROFILE", home}}, temp.path()},
      {{{"HOME", (temp / "missing").string()}, {"USERPROFILE", home}}, std::nullopt},
      {{{"HOME", (temp / "file").string()}}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  auto linux_host = make_linux_platform({});
  auto mac_host = make_macos_platform();
  for (const auto& c : cases) {
    EXPECT_EQ(linux_host->home_folder(env_of(c.env)), c.expected);
    EXPECT_EQ(mac_host->home_folder(env_of(c.env)), c.expected);
  }
}

// Text rules only: none of these paths needs to exist. The Linux host also accepts folders below
// its volume roots, but not a root itself, and GVfs paths only with a numeric user id and
// something after "gvfs".
TEST(NasPathForms, SharedFormsEverywhereAndMountFoldersOnLinux) {
  auto linux_host = make_linux_platform({{"/media/alice", "/media", "/mnt"}});
  auto mac_host = make_macos_platform();
  struct Case {
    const char* path;
    bool mac, linux;
  } cases[] = {
      {"\\\\nas\\share", true, true},
      {"//nas/share", true, true},
      {"/Volumes/share", true, true},
      {"/mnt/share", true, true},
      {"/mnt/", true, true},
      {"/mnt", false, false},
      {"\\", false, false},
      {"share", false, false},
      {"/home/alice/share", false, false},
      {"/media/alice/NAS", false, true},
      {"/media/NAS", false, true},
      {"/media/alice", false, false},  // a root, even below another
      {"/media", false, false},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=data", false, true},
      {"/run/user/1000/gvfs", false, false},
      {"/run/user/alice/gvfs/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac_host->is_nas_path_form(c.path), c.mac) << c.path;
    EXPECT_EQ(linux_host->is_nas_path_form(c.path), c.linux) << c.path;
  }
}

}  // namespace
}  // namespace hk::platform
