/*
 * Exercises the name filter, the folder walk, the time text and the change test on real trees
 * built in temporary folders. The scan cases mostly compare sorted relative paths, so they hold
 * whatever the walk order; two cases check the order itself by merging files and items through
 * files_before. The change cases first store a scan of the source as an index record, then edit
 * the source and ask has_source_changed, which ties scan, index and comparison together. Cases
 * about unreadable folders run the scan in an unprivileged child, since permission bits would not
 * stop a privileged user.
 */
#include "operations/scan.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "testing/temp_dir.h"
#include "testing/tree.h"
#include "versions/index.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::folder;
using testing::link;
using testing::TempDir;

// Each excluded form has a near miss: "notes.TMP" ends in the pattern while "x.tmp.txt" merely
// contains it, and "target" matches as a whole name while "targets" does not. Two literals are
// split in the middle because the letter that follows the escape is itself a hex digit and would
// otherwise be read as part of it.
TEST(ShouldExclude, NamesTable) {
  struct {
    const char* name;
    bool excluded;
  } cases[] = {
      {".DS_Store", true},
      {"Thumbs.DB", true},
      {"~$report.docx", true},
      {"NTUSER.DAT.LOG1", true},
      {"notes.TMP", true},
      {".tmp", true},
      {"Library", true},
      {"LIBRARY", true},
      {"TidewatchRepo", true},
      {"node_modules", true},
      {"System Volume Information", true},
      {"$RECYCLE.BIN", true},
      {"Local Settings", true},
      {".DocumentRevisions-V100", true},
      {"target", true},
      {".DOC\xE2\x84\xAA"
       "ER",
       true},  // KELVIN SIGN lower-cases to "k"
      {"\xE6\x97\xA5\xE6\x9C\xAC.TMP", true},
      {"tmp", false},
      {"~report", false},
      {"ntuser.da", false},
      {"library2", false},
      {"targets", false},
      {"x.tmp.txt", false},
      {"Photos", false},
      {"~", false},
      {"$recycle", false},
      {"L\xC4\xB0"
       "BRARY",
       false},  // U+0130 lower-cases to "i" plus a combining mark
  };
  for (const auto& c : cases) EXPECT_EQ(should_exclude(c.name), c.excluded) << c.name;
}

// Takes the vector by value, so sorting here leaves the caller's files in walk order.
std::vector<std::string> relative_paths(std::vector<ScannedFile> files) {
  sort_by_relative_path(files);
  std::vector<std::string> paths;
  for (const ScannedFile& f : files) paths.push_back(f.entry.relative_path);
  return paths;
}

// Fixture for the cases that scan one small tree; a case may add nodes to it before it scans.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "source";
    // Of these fourteen nodes five are listed as files. "target" is a regular file, which shows
    // that the name filter applies to files as well as folders, and "sub/Library" shows that it
    // applies below the top level too.
    testing::make_tree(root_, {
                                  file("a.txt", "hello"),
                                  file("sub/b.bin", "12"),
                                  file("sub/Library/hidden.txt", "x"),
                                  file("library2/c.txt", "abc"),
                                  file(".DS_Store"),
                                  file("node_modules/x.js"),
                                  file("target", "a file named target"),
                                  file("~$report.docx"),
                                  file("bad\xFF.txt", "4444"),
                                  file("appdata-of-app/d.txt"),
                                  link("link-to-file", "a.txt"),
                                  link("link-to-folder", "sub"),
                                  link("link-outside", "/usr"),
                                  folder("empty"),
                              });
  }
  TempDir dir_;
  fs::path root_;
};

TEST_F(ScanTest, ListsRegularFilesOnlyAndNeverFollowsLinks) {
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  ASSERT_TRUE(scan_source_files(root_, root_, {}, files, skipped));
  // The byte 0xFF is not valid UTF-8, so the listed text carries U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(relative_paths(files),
            (std::vector<std::string>{"a.txt", "appdata-of-app/d.txt", "bad\xEF\xBF\xBD.txt",
                                      "library2/c.txt", "sub/b.bin"}));
  EXPECT_TRUE(skipped.empty());
  // relative_paths sorted a copy, so this vector is sorted on its own before it is read by index:
  // "a.txt" comes first and "sub/b.bin" fifth.
  sort_by_relative_path(files);
  EXPECT_EQ(files[0].path, root_ / "a.txt");
  EXPECT_EQ(files[0].entry.size_bytes, 5u);
  EXPECT_EQ(files[4].path, root_ / "sub" / "b.bin");
  EXPECT_EQ(files[4].entry.size_bytes, 2u);
}

TEST_F(ScanTest, ItemsAreTheFoldersAndLinksInWalkOrderAndNamesKeepTheirBytes) {
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  std::vector<ScannedItem> items;
  ASSERT_TRUE(scan_source_files(root_, root_, {}, files, skipped, nullptr, &items));
  // Files and items merged as a copy meets them.
  std::vector<std::string> met;
  size_t next = 0;
  // Runs one step past the last file, so that items met after it are still taken. An item's
  // files_before is the number of files listed ahead of it: "sub" has 4, so it comes out at i = 4,
  // just before files[4], "sub/b.bin".
  for (size_t i = 0; i <= files.size(); ++i) {
    // Items hold nothing but folders and links, so whatever is not a folder is labelled as a link.
    for (; next < items.size() && items[next].files_before <= i; ++next)
      met.push_back((S_ISDIR(items[next].facts.mode) ? "d " : "l ") + items[next].path);
    if (i < files.size()) met.push_back("f " + raw_relative_path(files[i].entry));
  }
  // Uses the raw path of each file, so the 0xFF byte is expected here as it is on disk, unlike in
  // relative_path below.
  EXPECT_EQ(met, (std::vector<std::string>{"f a.txt", "d appdata-of-app", "f appdata-of-app/d.txt",
                                           "f bad\xFF.txt", "d empty", "d library2",
                                           "f library2/c.txt", "l link-outside", "l link-to-file",
                                           "l link-to-folder", "d sub", "f sub/b.bin"}));
  EXPECT_EQ(files[2].entry.relative_path, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(files[2].entry.path_bytes, "YmFk/y50eHQ=");
  // A name that is valid UTF-8 is already exact in relative_path and gets no path_bytes.
  EXPECT_EQ(files[0].entry.path_bytes, std::nullopt);
  struct stat info;
  ASSERT_EQ(::lstat((root_ / "a.txt").c_str(), &info), 0);
  EXPECT_EQ(files[0].facts.inode, info.st_ino);
  // The change time is kept down to the nanosecond, finer than the whole seconds of the time text.
  EXPECT_EQ(files[0].facts.changed.tv_nsec, info.st_ctim.tv_nsec);
}

// Folders are listed on several threads; what comes out is still the order of one walk, however
// the folders were shared out. The reference walk sorts each folder's names as the scan does.
TEST(ScanOrder, ManyFoldersComeOutInTheOrderOfOneWalk) {
  TempDir dir;
  std::vector<testing::TreeNode> tree;
  std::function<void(const std::string&, int)> grow = [&](const std::string& at, int depth) {
    // These names straddle the separator in byte order: '.' is 0x2E, '/' is 0x2F and '0' is 0x30.
    // With "a" and "a0" as folders the order is "a.c", "a/", "a0/", whereas sorting bare names
    // would put "a" first.
    for (const char* name : {"a", "a.c", "a0", "b-link"}) {
      std::string path = at + name;
      if (std::string_view(name) == "b-link")
        tree.push_back(link(path, "a.c"));
      else if (depth < 4 && std::string_view(name) != "a.c")
        grow(path + "/", depth + 1);
      else
        tree.push_back(file(path, path));
    }
  };
  // Each top folder takes 1 + 2 + 4 + 8 + 16 = 31 calls of four entries, 124 in all; with the top
  // folder itself that makes 125, and 1250 for the ten.
  for (int top = 0; top < 10; ++top) grow("top" + std::to_string(top) + "/", 0);
  testing::make_tree(dir.path(), tree);
  std::function<void(const fs::path&, const std::string&, std::vector<std::string>&)> walk =
      [&](const fs::path& folder, const std::string& relative, std::vector<std::string>& out) {
        std::vector<std::pair<std::string, fs::directory_entry>> names;
        // Folders get a trailing "/" in their sort key, so they sort where the paths of their
        // contents would. Links are kept out of this because is_directory follows them.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
          names.emplace_back(entry.path().filename().string() +
                                 (entry.is_directory() && !entry.is_symlink() ? "/" : ""),
                             entry);
        std::sort(names.begin(), names.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, entry] : names) {
          std::string path = relative + entry.path().filename().string();
          // The link test goes first, since is_directory would answer for the link's target.
          if (entry.is_symlink()) {
            out.push_back("l " + path);
          } else if (entry.is_directory()) {
            // A folder is recorded before its contents, which is the order the scan promises for
            // items.
            out.push_back("d " + path);
            walk(entry.path(), path + "/", out);
          } else {
            out.push_back("f " + path);
          }
        }
      };
  std::vector<std::string> expected;
  walk(dir.path(), "", expected);
  // Guards the test itself: with a small tree, the folders might not be spread over the threads at
  // all.
  ASSERT_GT(expected.size(), 1000u);
  // How the threads share out the folders can differ from run to run, so the same tree is scanned
  // several times.
  for (int round = 0; round < 5; ++round) {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    std::vector<ScannedItem> items;
    ASSERT_TRUE(scan_source_files(dir.path(), dir.path(), {}, files, skipped, nullptr, &items));
    std::vector<std::string> met;
    size_t next = 0;
    for (size_t i = 0; i <= files.size(); ++i) {
      for (; next < items.size() && items[next].files_before <= i; ++next)
        met.push_back((S_ISDIR(items[next].facts.mode) ? "d " : "l ") + items[next].path);
      if (i < files.size()) met.push_back("f " + files[i].entry.relative_path);
    }
    ASSERT_EQ(met, expected) << "round " << round;
    EXPECT_TRUE(skipped.empty());
  }
}

TEST(ScanDepth, APathLongerThanThePathLimitIsListed) {
  TempDir dir;
  // The tree is built through folder handles, one level at a time, because the full path soon
  // grows too long to be passed to a system call.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::string expected;
  for (int level = 0; level < 40; ++level) {
    // Each level adds 120 letters and a separator, so 40 levels give 4840 bytes, and "deep.txt"
    // brings the path to 4848. Each single name stays well within the usual 255-byte limit.
    std::string name(120, static_cast<char>('a' + level % 26));
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // The handle of the new level replaces the one just closed, so two at most are open at a time.
    fd = next;
    expected += name + "/";
  }
  ::close(::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0600));
  ::close(fd);
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  std::vector<ScannedItem> items;
  ASSERT_TRUE(scan_source_files(dir.path(), dir.path(), {}, files, skipped, nullptr, &items));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].entry.relative_path, expected + "deep.txt");
  EXPECT_GT(files[0].entry.relative_path.size(), size_t(PATH_MAX));
  // One item for each level: the folders lead to a single file and there are no links.
  EXPECT_EQ(items.size(), 40u);
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(remove_tree(dir.path()),
            std::error_code());  // a path-based clean-up cannot go this deep
}

TEST_F(ScanTest, ExcludedRootsAreNeverEntered) {
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  // Given with a trailing separator and a dot, as callers may: compared component-wise.
  ASSERT_TRUE(
      scan_source_files(root_, root_, {root_ / "library2/", root_ / "." / "sub"}, files, skipped));
  EXPECT_EQ(relative_paths(files),
            (std::vector<std::string>{"a.txt", "appdata-of-app/d.txt", "bad\xEF\xBF\xBD.txt"}));

  files.clear();
  // Here the excluded root is the parent of the source. The scan succeeds with an empty list, so
  // this is not reported as an error.
  ASSERT_TRUE(scan_source_files(root_, root_, {dir_.path()}, files, skipped));
  EXPECT_TRUE(files.empty()) << "a source inside an excluded root lists nothing";
}

TEST_F(ScanTest, OwnExclusionsLeaveOutWhatTheyMatchAndNeverEnterExcludedFolders) {
  testing::make_tree(root_, {file("sub/keep.iso"), file("sub/big.iso"), file("top.iso")});
  // "*.iso" drops "top.iso" and "sub/big.iso", while the later "!keep.iso" brings "sub/keep.iso"
  // back. The other patterns drop a folder anchored at the root and one file by its path.
  ExclusionRules rules({"*.iso", "!keep.iso", "/library2/", "appdata-of-app/d.txt", "!sub/"});
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  ASSERT_TRUE(scan_source_files(root_, root_, {}, files, skipped, &rules));
  EXPECT_EQ(relative_paths(files), (std::vector<std::string>{"a.txt", "bad\xEF\xBF\xBD.txt",
                                                             "sub/b.bin", "sub/keep.iso"}));
  // Walked from a subfolder, patterns still read paths from the root.
  files.clear();
  // Seen from the walked folder the file is just "b.bin", so "/sub/b.bin" can match only if paths
  // are read from the root. Without the "*.iso" rule, "big.iso" is listed again.
  ExclusionRules anchored({"/sub/b.bin"});
  ASSERT_TRUE(scan_source_files(root_, root_ / "sub", {}, files, skipped, &anchored));
  EXPECT_EQ(relative_paths(files), (std::vector<std::string>{"sub/big.iso", "sub/keep.iso"}));
}

// The folder named as the source may be a link, and so may the excluded one: the walk then
// never meets the excluded root's text, but it still meets the folder.
TEST_F(ScanTest, ExcludedRootsAreKnownUnderAnyName) {
  fs::path via_link = dir_ / "source-link";
  fs::create_directory_symlink(root_, via_link);
  fs::create_directory_symlink(root_ / "sub", dir_ / "sub-link");
  struct {
    const char* name;
    fs::path scanned, excluded;
  } cases[] = {
      {"source through a link", via_link, root_ / "sub"},
      {"excluded root through a link", root_, dir_ / "sub-link"},
  };
  // In the first row the walk meets "source-link/sub" while the exclusion says "source/sub"; in
  // the second the exclusion names "sub-link". Comparing path text would miss both, and
  // "sub/b.bin" would show up in the list.
  for (const auto& c : cases) {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    ASSERT_TRUE(scan_source_files(c.scanned, c.scanned, {c.excluded}, files, skipped));
    EXPECT_EQ(relative_paths(files),
              (std::vector<std::string>{"a.txt", "appdata-of-app/d.txt", "bad\xEF\xBF\xBD.txt",
                                        "library2/c.txt"}))
        << c.name;
  }
}

TEST_F(ScanTest, SubfolderWithSameRootKeepsPathsRelativeToRoot) {
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  ASSERT_TRUE(scan_source_files(root_, root_ / "sub", {}, files, skipped));
  // The path is "sub/b.bin" and not "b.bin": the root, not the folder where the walk starts, is
  // what paths are relative to.
  EXPECT_EQ(relative_paths(files), (std::vector<std::string>{"sub/b.bin"}));
  // The arguments are swapped here, so the folder is the parent of the root and its files have no
  // path below the root.
  auto outside = scan_source_files(root_ / "sub", root_, {}, files, skipped);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("計算相對路徑失敗：")) << outside.error();
}

TEST_F(ScanTest, UnreadableFoldersAreSkippedAndAnUnreadableRootFails) {
  ::chmod(dir_.path().c_str(), 0755);
  testing::make_tree(root_, {file("locked/secret.txt", "s"), folder("locked", 0700)});
  // The scan runs in the child, so its findings come back as text in out, and a failed scan shows
  // as status 1.
  auto child = testing::run_unprivileged([&](std::string& out) {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    if (!scan_source_files(root_, root_, {}, files, skipped)) return 1;
    for (const std::string& path : relative_paths(files)) out += "file " + path + "\n";
    for (const std::string& path : skipped) out += "skipped " + path + "\n";
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  // The locked folder costs its own contents and nothing more: the scan still succeeds, lists the
  // other files and reports the folder by its full path.
  EXPECT_EQ(child.out,
            "file a.txt\nfile appdata-of-app/d.txt\nfile bad\xEF\xBF\xBD.txt\n"
            "file library2/c.txt\nfile sub/b.bin\nskipped " +
                (root_ / "locked").string() + "\n");

  ::chmod(root_.c_str(), 0700);
  // Now the root itself is closed to the child. With nothing to list, this is an error and not one
  // more skipped entry.
  auto root_child = testing::run_unprivileged([&](std::string& out) {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    auto scanned = scan_source_files(root_, root_, {}, files, skipped);
    out = scanned ? "ok" : scanned.error();
    return 0;
  });
  EXPECT_EQ(root_child.out, "無法讀取目錄 " + root_.string() + "：Permission denied");
}

TEST(ModifiedAtText, LocalTimeOrDash) {
  const char* old_tz = ::getenv("TZ");
  // Copied into a string before setenv runs, because the pointer from getenv may no longer hold
  // the old value afterwards.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(modified_at_text(0), "1970-01-01 00:00:00");
  // 1766225165 is 20442 whole days and 36365 seconds after the epoch, and 36365 seconds is
  // 10:06:05. The text is in local time, so the zone has to be fixed for this to hold.
  EXPECT_EQ(modified_at_text(1766225165), "2025-12-20 10:06:05");
  EXPECT_EQ(modified_at_text(std::nullopt), "-");
  // Beyond what the calendar conversion can represent.
  EXPECT_EQ(modified_at_text(std::numeric_limits<std::time_t>::max()), "-");
  // A variable that was not set is removed again, since an empty TZ is not the same as none. The
  // tzset call after this makes the restored zone take effect.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// ---------------------------------------------------------------------------------------------

class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    source_ = dir_ / "source";
    testing::make_tree(source_, {file("one.txt", "1111"), file("two/two.txt", "22")});
    fs::create_directories(data_);
  }
  // Stores the source as it is now as the profile's newest version.
  void record_version(const std::string& created_at) {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    // Leaves out data_ for the case that places it inside the source; otherwise the stored record
    // would list the index files as source files.
    ASSERT_TRUE(scan_source_files(source_, source_, {data_}, files, skipped));
    sort_by_relative_path(files);
    SnapshotRecord record{.id = "snap-" + created_at,
                          .profile_id = "prof-1",
                          .created_at = created_at,
                          .engine = "kopia"};
    for (const ScannedFile& f : files) record.files.push_back(f.entry);
    // The index is saved as a whole list, so the versions already there are read first and the new
    // one is added to them.
    auto versions = list_snapshots(data_, "prof-1");
    ASSERT_TRUE(versions);
    versions->push_back(record);
    ASSERT_TRUE(save_snapshot_index(data_, "prof-1", *versions));
  }
  void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    // The first entry is the access time and the second the modification time; both are set to the
    // same moment.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // On an error this returns false, but the failed expectation is recorded first, so a case that
  // expects no change cannot pass by mistake.
  bool changed() {
    auto answer = has_source_changed(data_, "prof-1", source_);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(false);
  }
  TempDir dir_;
  fs::path data_, source_;
};

TEST_F(ChangeTest, WithoutVersionsAlwaysChanged) {
  EXPECT_TRUE(changed());
}

TEST_F(ChangeTest, ComparesPathSizeAndTimeTextOfTheNewestVersion) {
  // Pins the time, so that the rewrite below can be given the same second with other nanoseconds.
  set_mtime(source_ / "one.txt", 1766225165, 100);
  record_version("2026-01-01T00:00:00+08:00");
  EXPECT_FALSE(changed());

  // Same size, rewritten within the same second: the text compared is the same.
  testing::write_text(source_ / "one.txt", "9999");
  // 900,000,000 nanoseconds is still within the second 1766225165, so both times give the same
  // text, and "9999" is as long as "1111".
  set_mtime(source_ / "one.txt", 1766225165, 900'000'000);
  EXPECT_FALSE(changed());

  // A rename keeps size and modification time, so the path alone makes the difference; renaming
  // back restores equality.
  fs::rename(source_ / "one.txt", source_ / "uno.txt");
  EXPECT_TRUE(changed());
  fs::rename(source_ / "uno.txt", source_ / "one.txt");
  EXPECT_FALSE(changed());

  // Three bytes where the version has two: the size gives the change away even if the time text
  // should be the same.
  testing::write_text(source_ / "two/two.txt", "222");
  EXPECT_TRUE(changed());
  // An older version that matches does not count: only the newest is compared.
  record_version("2025-01-01T00:00:00+08:00");
  // The source equals the record just saved, so this would be false if the last one saved counted.
  // The newest is the one with the latest created_at, from 2026.
  EXPECT_TRUE(changed());
}

TEST_F(ChangeTest, EmptySourceAgainstEmptyVersionIsUnchanged) {
  fs::remove_all(source_);
  fs::create_directories(source_);
  // Stores a version with no files, which is not the same as having no version: the latter counts
  // as changed.
  record_version("2026-01-01T00:00:00+08:00");
  EXPECT_FALSE(changed());
  fs::remove_all(source_);
  // A missing source is an error, not a change; an answer of true could start a backup of nothing.
  auto missing = has_source_changed(data_, "prof-1", source_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "來源資料夾不存在或無法存取：" + source_.string());
}

TEST_F(ChangeTest, ASourceThatHoldsTheDataDirectoryIgnoresIt) {
  // Moves the data folder into the source before the record is made, so saving the index already
  // writes below the source.
  data_ = source_ / "app-data";
  fs::create_directories(data_);
  record_version("2026-01-01T00:00:00+08:00");
  // Another file in the data folder, after the version was stored. If the change test walked that
  // folder, each stored version would make the source look changed again.
  testing::write_text(data_ / "snapshots" / "unrelated.txt", "x");
  EXPECT_FALSE(changed());
}

}  // namespace
}  // namespace hk
