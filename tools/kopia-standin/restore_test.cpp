#include "restore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "content_store.h"
#include "test_support.h"

namespace hk::standin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ObjectPath, AcceptsPlainNamesOnly) {
  auto ok = parse_object_path("kabc/dir/file.txt");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->first, "kabc");
  EXPECT_EQ(ok->second, (std::vector<std::string>{"dir", "file.txt"}));

  for (const char* bad :
       {"/kabc/x", "kabc/../x", "kabc/./x", "kabc//x", "kabc/x/", "kabc/..", ""}) {
    EXPECT_FALSE(parse_object_path(bad)) << bad;
  }
}

// A repository holding listings no honest snapshot produces, as an attacker who can
// write to the backup disk (and knows the password) could make them.
class HostileListing : public ::testing::Test {
 protected:
  HostileListing()
      : repo_(testing::make_repository(tmp_.path() / "repo")),
        store_(repo_.backend(), repo_.keys(), repo_.format().pack_size) {
    EXPECT_TRUE(store_.load_index());
    fs::create_directories(outside());
    fs::create_directories(target());
  }

  fs::path outside() const { return tmp_.path() / "outside"; }
  fs::path target() const { return tmp_.path() / "target"; }

  DirEntry file_entry(const std::string& name, const std::string& content) {
    DirEntry e;
    e.name = name;
    e.type = EntryType::kFile;
    e.mode = 0644;
    e.size = content.size();
    e.object = testing::store_file(store_, repo_, tmp_.path() / "scratch", content);
    return e;
  }

  std::string store_directory(std::vector<DirEntry> entries) {
    Directory dir;
    dir.entries = std::move(entries);
    auto object = write_directory_object(store_, dir);
    EXPECT_TRUE(object) << object.error();
    EXPECT_TRUE(store_.flush());
    return *object;
  }

  bool outside_is_empty() const { return fs::is_empty(outside()); }

  TempDir tmp_;
  Repository repo_;
  ContentStore store_;
};

TEST_F(HostileListing, RefusesNamesThatAreNotOneComponent) {
  const std::string names[] = {"..",
                               ".",
                               "",
                               "../outside/evil",
                               "sub/evil",
                               "/" + (tmp_.path() / "outside" / "evil").string(),
                               std::string("a\0b", 3)};
  for (const auto& name : names) {
    std::string root = store_directory({file_entry(name, "pwned")});
    auto restored = restore_object(repo_, root, target(), {});
    ASSERT_FALSE(restored) << "name " << name;
    EXPECT_NE(restored.error().find("unsafe name"), std::string::npos) << restored.error();
    EXPECT_TRUE(outside_is_empty());
  }
}

TEST_F(HostileListing, RefusesToWriteThroughAStoredLink) {
  // "a" is first restored as a link to the outside folder, then a folder "a" follows.
  DirEntry link;
  link.name = "a";
  link.type = EntryType::kSymlink;
  link.target = outside().string();
  DirEntry dir;
  dir.name = "a";
  dir.type = EntryType::kDirectory;
  dir.mode = 0755;
  dir.object = store_directory({file_entry("evil", "pwned")});
  std::string root = store_directory({link, dir});
  auto restored = restore_object(repo_, root, target(), {});
  ASSERT_FALSE(restored);
  EXPECT_TRUE(outside_is_empty());
}

TEST_F(HostileListing, RefusesALinkAlreadyInTheTarget) {
  fs::create_symlink(outside(), target() / "sub");
  DirEntry dir;
  dir.name = "sub";
  dir.type = EntryType::kDirectory;
  dir.mode = 0755;
  dir.object = store_directory({file_entry("evil", "pwned")});
  std::string root = store_directory({dir});
  auto restored = restore_object(repo_, root, target(), {});
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().find("symbolic link"), std::string::npos) << restored.error();
  EXPECT_TRUE(outside_is_empty());

  // A file restored over a link replaces the link itself, not what it points to.
  fs::create_symlink(outside() / "victim", target() / "f");
  std::string with_file = store_directory({file_entry("f", "data")});
  ASSERT_TRUE(restore_object(repo_, with_file, target(), {}));
  EXPECT_TRUE(outside_is_empty());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "f")));
}

TEST_F(HostileListing, WrongSizeIsAnErrorAndLeavesNoFile) {
  DirEntry e = file_entry("f", "four");
  e.size = 5;
  std::string root = store_directory({e});
  auto restored = restore_object(repo_, root, target(), {});
  ASSERT_FALSE(restored);
  EXPECT_TRUE(fs::is_empty(target()));  // neither "f" nor a temporary file remains
}

bool holds_temporaries(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".standin-restore-")) return true;
  }
  return false;
}

// Files are created under their own names in a folder the restore makes (or an empty one)
// and renamed into place over existing ones: either way with the stored mode and time,
// whatever the mode allows its owner, and nothing else left behind.
TEST_F(HostileListing, ModesAndTimesInNewFoldersAndOverExistingFiles) {
  const std::uint32_t modes[] = {0644, 0400, 0000, 0755, 0666, 04755, 02750, 01777};
  std::vector<DirEntry> files;
  for (std::uint32_t mode : modes) {
    DirEntry e = file_entry(fmt::format("m{:o}", mode), fmt::format("mode {:o}", mode));
    e.mode = mode;
    e.mtime_sec = 1'600'000'000 + mode;
    e.mtime_nsec = 123'456'789;
    files.push_back(e);
  }
  DirEntry sub;
  sub.name = "sub";
  sub.type = EntryType::kDirectory;
  sub.mode = 0555;  // read-only: its files must be in before the mode is set
  sub.mtime_sec = 1'500'000'000;
  sub.object = store_directory(files);
  std::vector<DirEntry> top = files;
  top.push_back(sub);
  std::string root = store_directory(top);

  const fs::path fresh = tmp_.path() / "fresh";
  for (const fs::path& into : {fresh, target(), target()}) {  // new, empty, then not empty
    if (into == target() && !fs::is_empty(target())) {
      // The second time every file is replaced; its folder must take new names for that.
      fs::permissions(target() / "sub", fs::perms::owner_all, fs::perm_options::add);
    }
    auto restored = restore_object(repo_, root, into, {});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->files, 2 * std::size(modes));
    for (const fs::path& folder : {into, into / "sub"}) {
      for (const DirEntry& e : files) {
        struct stat st {};
        ASSERT_EQ(::lstat((folder / e.name).c_str(), &st), 0) << (folder / e.name);
        EXPECT_EQ(st.st_mode & 07777, e.mode) << (folder / e.name);
        EXPECT_EQ(st.st_mtim.tv_sec, e.mtime_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, e.mtime_nsec);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), e.size);
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat((into / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_FALSE(holds_temporaries(into));
  }
  fs::permissions(fresh / "sub", fs::perms::owner_all, fs::perm_options::add);
  fs::permissions(target() / "sub", fs::perms::owner_all, fs::perm_options::add);
}

// A failure in a folder the restore made leaves no half-written file under its real name,
// and a damaged pack fails the restore with its error.
TEST_F(HostileListing, ADamagedPackFailsARestoreIntoANewFolder) {
  DirEntry a = file_entry("a", std::string(5000, 'a'));
  std::string root = store_directory({a, file_entry("b", "second file")});
  const ContentLocation where = store_.index().at(parse_object_id(a.object)->content);
  auto path = dynamic_cast<FilesystemBackend&>(repo_.backend()).blob_path(where.pack);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(where.offset + where.length / 2));
    f.put('\x5a').put('\xa5');
  }
  const fs::path fresh = tmp_.path() / "fresh";
  auto restored = restore_object(repo_, root, fresh, {});
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().find("corrupt blob p"), std::string::npos) << restored.error();
  EXPECT_FALSE(fs::exists(fresh / "a"));
  EXPECT_FALSE(fs::exists(fresh / "b"));
}

}  // namespace
}  // namespace hk::standin
