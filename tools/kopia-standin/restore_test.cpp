#include "restore.h"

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

}  // namespace
}  // namespace hk::standin
