/*
 * Checks how one file of a version is extracted into the preview cache and handed to the desktop's
 * opener. The fixture points the process environment at a temporary folder before the first call
 * and restores it afterwards, so the cache, the data directory and the source lie under one root
 * that can be listed whole. Tests store a version, ask for a preview, then compare the returned
 * path, the exact error text and the tree left on disk. Engines are scripts passed in as a finder,
 * openers a script found through a made-up PATH. The folder rules at the end need no fixture,
 * since they pass their own environment.
 */
#include "operations/preview.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "operations/preview_cache.h"
#include "state/app_state.h"
#include "testing/recording_program.h"
#include "testing/restore_fixtures.h"
#include "testing/script.h"
#include "testing/tree.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::link;
using testing::make_tree;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

constexpr const char* kProfile = "prof-1";

// Every test gets its own system temporary folder, so the preview cache is private to it, and
// a folder of stand-ins for the host's opener.
class Preview : public ::testing::Test {
 protected:
  // Keeps the old values before overwriting them, because the variables belong to the whole
  // process and later tests see them too. An empty optional records that a variable was not set,
  // which differs from set but blank.
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) saved_ = old;
    if (const char* old = ::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    fs::create_directories(temp_ / "tmp");
    ::setenv("TMPDIR", (temp_ / "tmp").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The expected path is spelled out by hand and compared with preview_cache_dir(). If the
    // layout changes, the fatal assertion stops the test here, before its body can list or replace
    // the wrong folder.
    cache_ = temp_ / "tmp" / ("harborkeep-" + std::to_string(::geteuid())) / "tidewatch-preview";
    ASSERT_EQ(preview_cache_dir(), cache_);
    make_tree(source_, {file("docs/a.txt", "alpha"), file("b.txt", "bravo")});
  }
  // TMPDIR needs both branches because SetUp sets it in any case. XDG_RUNTIME_DIR was unset by
  // SetUp, so when there was no old value nothing is left to undo.
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
  }

  // An opener on PATH that writes its arguments, one a line, and exits with `code`.
  platform::Environment opener_exiting(int code) {
    // printf repeats its format for each argument, so two arguments would give two lines. The
    // script appends, so a second run would show up as well instead of replacing the first.
    testing::write_script(temp_ / "bin" / "xdg-open", "printf '%s\\n' \"$@\" >> '" +
                                                          argv_file().string() + "'\nexit " +
                                                          std::to_string(code) + "\n");
    return path_of(temp_ / "bin");
  }
  // Answers PATH alone and reports other names as unset, so a lookup through it cannot reach the
  // host's own programs. The folder is captured by value because callers pass a temporary path.
  platform::Environment path_of(const fs::path& folder) {
    return [folder](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return folder.string();
      return std::nullopt;
    };
  }
  fs::path argv_file() const { return temp_ / "opener-argv"; }

  // Must stay the first member: data_ and source_ are initialised from it, and members are built
  // in declaration order.
  TempDir temp_;
  // cache_ stays empty until SetUp fills it in.
  fs::path data_ = temp_ / "data", source_ = temp_ / "src", cache_;
  std::optional<std::string> saved_, saved_runtime_;
};

TEST_F(Preview, OpensTheCachedCopyAndReusesIt) {
  BackupProfile profile;
  profile.id = kProfile;
  AppState state(data_, {profile});
  SnapshotRecord plain = testing::make_plain_version(data_, kProfile, "v1", source_);
  auto env = opener_exiting(0);

  auto opened = preview_snapshot_file(state.logs, state.data_dir, platform::host_platform(), env,
                                      kProfile, "v1", "docs/a.txt");
  ASSERT_TRUE(opened) << opened.error();
  fs::path cached = cache_ / kProfile / "v1" / "docs" / "a.txt";
  EXPECT_EQ(*opened, cached.string());
  EXPECT_EQ(read_text(cached), "alpha");
  // One line holding exactly the path shows that the opener ran once with a single argument. The
  // file is read straight after the call, so the script must have ended by the time the call
  // returns.
  EXPECT_EQ(read_text(argv_file()), cached.string() + "\n");
  ASSERT_EQ(get_logs(state).size(), 1u);
  EXPECT_EQ(get_logs(state)[0].message, "已開啟快速預覽：docs/a.txt");

  // The stored copy is gone, but the cache still has the file.
  fs::remove_all(plain.storage_dir);
  // A failure becomes an empty path here, which cannot equal the cached one, so the check fails
  // plainly.
  EXPECT_EQ(extract_file_for_preview(data_, kProfile, "v1", "docs/a.txt").value_or(""), cached);
}

TEST_F(Preview, ASecondPreviewOfAnEngineVersionRunsNoEngine) {
  SnapshotRecord engine = testing::make_engine_version(data_, kProfile, "v1", source_);
  ASSERT_EQ(engine.id, "v1");
  auto first = extract_file_for_preview(data_, kProfile, "v1", "docs/a.txt",
                                        testing::kopia_at(testing::standin_kopia()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(*first), "alpha");
  // Lists the whole folder rather than looking for a.txt, so a temporary file left beside it would
  // fail the test.
  EXPECT_EQ(tree_of(first->parent_path()),
            (std::map<std::string, std::string>{{"a.txt", "f:alpha"}}));

  testing::RecordingProgram recording(temp_ / "kopia");
  auto second = extract_file_for_preview(data_, kProfile, "v1", "docs/a.txt",
                                         testing::kopia_at(recording.path()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(recording.calls().empty());
}

// The opener's exit code goes into the first message, while the second carries the system's text
// for a program that is not found. Neither attempt may leave a log entry, as that is written for a
// file that was opened.
TEST_F(Preview, OpenerFailures) {
  AppState state(data_, {});
  testing::make_plain_version(data_, kProfile, "v1", source_);
  auto refused = preview_snapshot_file(state.logs, state.data_dir, platform::host_platform(),
                                       opener_exiting(3), kProfile, "v1", "b.txt");
  EXPECT_EQ(refused.error(), "無法以預設程式開啟檔案（結束碼：3）");
  auto missing = preview_snapshot_file(state.logs, state.data_dir, platform::host_platform(),
                                       path_of(temp_ / "none"), kProfile, "v1", "b.txt");
  EXPECT_EQ(missing.error(), "啟動預覽程式失敗：No such file or directory");
  EXPECT_TRUE(get_logs(state).empty());
}

// Two previews of one file at once, the second asked while the engine is half-way through
// writing the first: each gets the whole file, and no temporary file is left beside it. The
// stand-in engine writes half its output, says so, and finishes once the test lets it.
TEST_F(Preview, ASecondPreviewDuringAnExtractionGetsTheWholeFile) {
  SnapshotRecord record = testing::version_record(kProfile, "v1", source_, "kopia");
  // Without a root id the extraction is refused before an engine starts, as the error table below
  // shows.
  record.kopia_root_oid = "k1";
  testing::add_version(data_, record);
  fs::path signals = temp_ / "signals";
  fs::create_directories(signals);
  // The third argument is the output path. Each run adds a marker of its own with mktemp after
  // writing its first half, so the number of markers is the number of engines stopped half-way;
  // all of them then poll for "go".
  fs::path engine = testing::write_script(temp_ / "slow-kopia",
                                          "s='" + signals.string() +
                                              "'\n"
                                              "printf 'first half,' > \"$3\"\n"
                                              "mktemp \"$s/half-written.XXXXXX\" > /dev/null\n"
                                              "while [ ! -e \"$s/go\" ]; do sleep 0.01; done\n"
                                              "printf 'second half' >> \"$3\"\n");
  // Counts every entry of the folder, so it is meaningful only until "go" is written there.
  auto engines_waiting = [&] {
    return std::distance(fs::directory_iterator(signals), fs::directory_iterator());
  };
  auto preview = [&](std::string& content) {
    auto path =
        extract_file_for_preview(data_, kProfile, "v1", "docs/a.txt", testing::kopia_at(engine));
    content = path ? read_text(*path) : "error: " + path.error();
  };

  std::string first, second;
  // Atomic because the second thread sets it while the main thread polls it. It and both strings
  // are declared before the threads, so they outlive them.
  std::atomic<bool> second_done{false};
  std::jthread first_preview([&] { preview(first); });
  while (engines_waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::jthread second_preview([&] {
    preview(second);
    second_done = true;
  });
  // The second preview either ends at once (it took the half-written file) or runs its own
  // engine; only then may the engines finish.
  while (!second_done && engines_waiting() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing::write_text(signals / "go", "");
  // Both joins come before the comparisons, since the strings are written by the threads and are
  // not guarded.
  first_preview.join();
  second_preview.join();
  EXPECT_EQ(first, "first half,second half");
  EXPECT_EQ(second, "first half,second half");
  EXPECT_EQ(tree_of(cache_ / kProfile / "v1" / "docs"),
            (std::map<std::string, std::string>{{"a.txt", "f:first half,second half"}}));
}

// Ids and paths that would leave the cache, or pass a link planted inside it, write nothing.
TEST_F(Preview, HostileIdsPathsAndLinksWriteNothing) {
  SnapshotRecord record = testing::make_plain_version(data_, kProfile, "v1", source_);
  // The record with the climbing id is really in the index, so the refusal comes from the check of
  // the id and not from a failed lookup.
  SnapshotRecord escaping = record;
  escaping.id = "../../escaped";
  testing::add_version(data_, escaping);
  fs::path outside = temp_ / "outside";
  make_tree(outside, {file("keep.txt", "outside")});
  make_tree(cache_ / kProfile / "v1", {link("docs", outside.string())});

  struct {
    std::string snapshot_id, relative_path, error;
  } cases[] = {
      {"../../escaped", "b.txt", "快照版本識別碼無效：../../escaped"},
      {"v1", "../../../outside/b.txt", "快照中的檔案路徑不安全：../../../outside/b.txt"},
      {"v1", (outside / "b.txt").string(),
       "快照中的檔案路徑不安全：" + (outside / "b.txt").string()},
      {"v1", "docs/a.txt", "還原路徑經過符號連結：docs/a.txt"},
      {"v1", "", "快照中的檔案路徑不安全："},
  };
  // Lists everything under the root, including the cache, the data directory and the outside
  // folder, so a stray write in any of them shows up after the loop.
  auto before = tree_of(temp_.path());
  for (const auto& c : cases) {
    auto extracted = extract_file_for_preview(data_, kProfile, c.snapshot_id, c.relative_path);
    ASSERT_FALSE(extracted) << c.relative_path;
    EXPECT_EQ(extracted.error(), c.error);
  }
  EXPECT_EQ(tree_of(temp_.path()), before);

  // The cache folder itself replaced by a link.
  fs::remove_all(cache_);
  // The link leads to a real folder, so a check that followed it would accept it. The refusal
  // requires looking at the link itself.
  fs::create_directory_symlink(outside, cache_);
  EXPECT_EQ(extract_file_for_preview(data_, kProfile, "v1", "b.txt").error(),
            "建立預覽暫存目錄失敗：" + cache_.string() + " 不是資料夾");
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"keep.txt", "f:outside"}}));
}

TEST_F(Preview, ErrorTexts) {
  testing::RecordingProgram failing(temp_ / "failing-kopia");
  // The answer is tied to root id and path together. Its surrounding blank and line break are
  // missing from the expected message, which shows that the engine's text is trimmed.
  failing.answer("restore-k1/docs/a.txt", 1, "", " ERROR object not found\n");
  testing::RecordingProgram silent(temp_ / "silent-kopia");
  testing::write_text(temp_ / "not-executable", "");
  auto as_engine = [](SnapshotRecord& r) { r.engine = "kopia"; };
  // Each case alters an otherwise good version before it is stored. An empty kopia stands for an
  // engine that cannot be found.
  struct Case {
    std::string name;
    std::function<void(SnapshotRecord&)> change;
    std::string relative_path = "docs/a.txt";
    std::optional<fs::path> kopia;
    std::string error;
  };
  std::vector<Case> cases = {
      {"unknown version", [](SnapshotRecord& r) { r.id = "v2"; }, "docs/a.txt", std::nullopt,
       "找不到指定的快照版本：v1"},
      {"no engine", as_engine, "docs/a.txt", std::nullopt,
       "找不到 Kopia 執行檔，無法解密預覽此檔案"},
      {"no root",
       [](SnapshotRecord& r) {
         r.engine = "kopia";
         // The loop gives each record a root id, so this case has to take it away. The engine
         // passed along would fail with its own text if it were run, so the expected message shows
         // the root is checked first.
         r.kopia_root_oid.reset();
       },
       "docs/a.txt", failing.path(), "此快照缺少 Kopia Root Object ID"},
      {"engine cannot start", as_engine, "docs/a.txt", temp_ / "not-executable",
       "Kopia 解密預覽失敗：Permission denied"},
      {"engine fails", as_engine, "docs/a.txt", failing.path(),
       "Kopia 解密預覽錯誤：ERROR object not found"},
      {"engine writes nothing", as_engine, "docs/a.txt", silent.path(),
       "準備預覽檔案失敗：No such file or directory"},
      {"stored copy missing", [](SnapshotRecord&) {}, "docs/gone.txt", std::nullopt,
       "快照中找不到該檔案：docs/gone.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the data directory is renewed; the cache is kept from case to case, so the listing
    // after the loop covers what all the failures left.
    fs::remove_all(data_);
    SnapshotRecord record = testing::make_plain_version(data_, kProfile, "v1", source_);
    record.kopia_root_oid = "k1";
    c.change(record);
    // Replaces the index written by the fixture, so the altered record is the only one. With its
    // id changed to v2, asking for v1 finds nothing.
    ASSERT_TRUE(save_snapshot_index(data_, kProfile, {record}));
    auto extracted = extract_file_for_preview(data_, kProfile, "v1", c.relative_path,
                                              testing::kopia_at(c.kopia));
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), c.error);
  }
  // Nothing half-made is left in the cache by the failures.
  EXPECT_EQ(tree_of(cache_ / kProfile / "v1"), (std::map<std::string, std::string>{{"docs", "d"}}));

  fs::remove_all(cache_);
  testing::write_text(cache_, "a file where the cache goes");
  EXPECT_EQ(extract_file_for_preview(data_, kProfile, "v1", "b.txt").error(),
            "建立預覽暫存目錄失敗：" + cache_.string() + " 不是資料夾");
}

// Previews are decrypted copies: their folders are the user's alone, in the runtime folder when
// the session has one, and a folder that is a link or another user's is never used.
TEST(PreviewCache, IsTheUsersOwnFolder) {
  TempDir temp;
  // Builds an environment with or without a runtime folder. Both paths are held by value, so the
  // returned function stays valid after this call, and the process's own variables are not
  // touched.
  auto env = [&](std::optional<fs::path> runtime) -> platform::Environment {
    return [runtime, tmp = temp / "tmp"](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR" && runtime) return runtime->string();
      if (name == "TMPDIR") return tmp.string();
      return std::nullopt;
    };
  };
  // lstat reports on a link itself instead of what it leads to. The mask drops the file type:
  // 040700 becomes 0700.
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  };
  fs::create_directories(temp / "run");
  fs::create_directories(temp / "tmp");
  fs::path mine = temp / "tmp" / ("harborkeep-" + std::to_string(::geteuid()));

  // With a runtime folder the cache lies directly in it, without a per-user folder between.
  auto in_runtime = prepare_preview_cache(env(temp / "run"));
  ASSERT_TRUE(in_runtime) << in_runtime.error();
  EXPECT_EQ(*in_runtime, temp / "run" / "tidewatch-preview");
  EXPECT_EQ(mode_of(*in_runtime), 0700u);

  ::chmod(temp.path().c_str(), 0755);
  fs::create_directories(mine);
  ::chmod(mine.c_str(), 0755);  // left open by an older run: closed again
  auto in_temporary = prepare_preview_cache(env(std::nullopt));
  ASSERT_TRUE(in_temporary) << in_temporary.error();
  EXPECT_EQ(*in_temporary, mine / "tidewatch-preview");
  EXPECT_EQ(mode_of(mine), 0700u);
  EXPECT_EQ(mode_of(*in_temporary), 0700u);

  fs::remove_all(mine);
  // The link leads to a folder of the same user, so ownership cannot be the reason for the
  // refusal.
  fs::create_directory_symlink(temp / "run", mine);
  EXPECT_EQ(prepare_preview_cache(env(std::nullopt)).error(),
            "建立預覽暫存目錄失敗：" + mine.string() + " 不是資料夾");
  // Removes the link and leaves the folder it leads to.
  fs::remove(mine);
  // Giving a folder to another user takes root's rights, so other users skip this part.
  if (::geteuid() == 0) {
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare_preview_cache(env(std::nullopt)).error(),
              "建立預覽暫存目錄失敗：" + mine.string() + " 屬於其他使用者");
  }
}

}  // namespace
}  // namespace hk
