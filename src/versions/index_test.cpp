/*
 * Tests how a profile's snapshot history is kept on disk: the JSON index, the readers and writers
 * of it, the lock around an update, and the layout file that lets a fresh process skip parts of
 * the index. The full reader, list_snapshots, serves as the reference: the leaner readers must
 * return the same records and the same errors, and a streamed rewrite must leave the same bytes as
 * list, drop, append and save. Writers take the lock for the whole cycle, while readers run
 * without it. The fixtures work in temporary folders, and records come from two builders, one
 * small and one large. The last test follows the count of versions into the stored profiles.
 */
#include "versions/index.h"
#include "versions/profile_totals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/profiles_store.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A record whose values are hard to print and read back: quotes, a backslash, a tab, a control
// byte, multi-byte text, and the largest unsigned 64-bit total, which neither a signed integer nor
// a double can hold exactly. The second file is the one with path_bytes, because its displayed
// name has a replacement character where the real name has a byte that is not UTF-8. Many
// expectations below depend on these exact values.
SnapshotRecord sample_record() {
  return {
      .id = "snap-20260101-093000-123",
      .profile_id = "prof-20260101093000123",
      .created_at = "2026-01-01T09:30:00.123+08:00",
      .engine = "kopia",
      .file_count = 3,
      .total_bytes = 18446744073709551615ull,
      .files = {{"a \"q\"\\b.txt", 7, "2026-01-01 09:00:00"},
                {"bad\uFFFD.txt", 4, "-", "YmFk/y50eHQ="},
                {"照片/\t\x01.jpg", 0, "-"}},
      .storage_dir = "/Volumes/Disk/TidewatchRepo/prof-20260101093000123",
      .note = "AES-256 區塊去重與 zstd 壓縮｜存放於：/x",
      .kopia_snapshot_id = "k1a2b3",
      .kopia_root_oid = std::nullopt,
  };
}

TEST(SnapshotIndexText, ExactBytes) {
  // The second record covers the other printed forms: an empty file list stays on one line as [],
  // and a missing kopia_snapshot_id is written as null instead of being left out. Its file_count
  // stays 3, so the count is printed from the field and not from the list.
  SnapshotRecord empty_files = sample_record();
  empty_files.files.clear();
  empty_files.kopia_snapshot_id.reset();
  empty_files.engine = "local-fallback";
  const char* expected = R"([
  {
    "id": "snap-20260101-093000-123",
    "profile_id": "prof-20260101093000123",
    "created_at": "2026-01-01T09:30:00.123+08:00",
    "engine": "kopia",
    "file_count": 3,
    "total_bytes": 18446744073709551615,
    "files": [
      {
        "relative_path": "a \"q\"\\b.txt",
        "size_bytes": 7,
        "modified_at": "2026-01-01 09:00:00"
      },
      {
        "relative_path": "bad�.txt",
        "size_bytes": 4,
        "modified_at": "-",
        "path_bytes": "YmFk/y50eHQ="
      },
      {
        "relative_path": "照片/\t\u0001.jpg",
        "size_bytes": 0,
        "modified_at": "-"
      }
    ],
    "storage_dir": "/Volumes/Disk/TidewatchRepo/prof-20260101093000123",
    "note": "AES-256 區塊去重與 zstd 壓縮｜存放於：/x",
    "kopia_snapshot_id": "k1a2b3",
    "kopia_root_oid": null
  },
  {
    "id": "snap-20260101-093000-123",
    "profile_id": "prof-20260101093000123",
    "created_at": "2026-01-01T09:30:00.123+08:00",
    "engine": "local-fallback",
    "file_count": 3,
    "total_bytes": 18446744073709551615,
    "files": [],
    "storage_dir": "/Volumes/Disk/TidewatchRepo/prof-20260101093000123",
    "note": "AES-256 區塊去重與 zstd 壓縮｜存放於：/x",
    "kopia_snapshot_id": null,
    "kopia_root_oid": null
  }
])";
  std::vector<SnapshotRecord> records = {sample_record(), empty_files};
  std::string text = snapshot_index_to_text(records);
  EXPECT_EQ(text, expected);
  // The same bytes as the generic printer of command answers.
  EXPECT_EQ(text, dump_pretty(Json(records)));
  // An empty history has its own form, with no line break between the brackets.
  EXPECT_EQ(snapshot_index_to_text({}), "[]");

  // Reading the text back must restore equal records, so nothing is lost by the escapes, the nulls
  // or the 64-bit total.
  auto read_back = snapshot_index_from_text(text);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, records);
  // The real name comes from path_bytes when it is present, giving back the byte 0xFF that the
  // displayed name cannot hold. The next file has no path_bytes, so its relative_path is already
  // the real name.
  EXPECT_EQ(raw_relative_path((*read_back)[0].files[1]), "bad\xFF.txt");
  EXPECT_EQ(raw_relative_path((*read_back)[0].files[2]), "照片/\t\x01.jpg");
  // The encoding is stored only for names that need it: the name with 0xFF gets path_bytes, while
  // a valid UTF-8 name gets none, even with characters outside ASCII.
  EXPECT_EQ(path_bytes_for("bad\xFF.txt"), "YmFk/y50eHQ=");
  EXPECT_EQ(path_bytes_for("照片/a.jpg"), std::nullopt);
}

// The two kopia keys may be absent and unknown keys are skipped with whatever is nested in them.
// Writing such a record again adds the two keys as null, at the end of the record and in this
// order.
TEST(SnapshotIndexText, OptionalKeysMayBeMissingAndOtherKeysAreIgnored) {
  auto records = snapshot_index_from_text(R"([{"id":"s","profile_id":"p","created_at":"c",
      "engine":"kopia","file_count":0,"total_bytes":0,"files":[],"storage_dir":"d","note":"n",
      "extra":{"nested":[1,2,{"x":null}]}}])");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_FALSE((*records)[0].kopia_snapshot_id);
  EXPECT_FALSE((*records)[0].kopia_root_oid);
  EXPECT_NE(snapshot_index_to_text(*records).find("\"kopia_snapshot_id\": null,\n    "
                                                  "\"kopia_root_oid\": null\n"),
            std::string::npos);
}

// The answer of a backup is the record's compact text, made without a document: it must be the
// printer's bytes for every field, escape, optional value and invalid text.
TEST(SnapshotRecordText, CompactTextIsWhatThePrinterGives) {
  SnapshotRecord no_files = sample_record();
  no_files.files.clear();
  // A quote needs an escape inside an optional value, and 0x7F is the control character that lies
  // outside the range below 0x20 that JSON requires to be escaped.
  no_files.kopia_root_oid = "r\"oot\x7F";
  SnapshotRecord invalid = sample_record();
  // The first two bytes of a three-byte UTF-8 character, followed by a space, so the sequence
  // breaks off in the middle of the text.
  invalid.note = "cut \xE6\x97 short";
  // The literal is split because a hex escape takes as many hex digits as follow it, and b is one:
  // written together it would be read as the single escape \xFFb.
  invalid.files[0].relative_path =
      "a\xFF"
      "b";
  SnapshotRecord control = sample_record();
  // The explicit length of 9 keeps the zero byte and the two characters after it. Without it the
  // string would end at the zero byte, after six characters.
  control.storage_dir = std::string("\b\f\n\r\t\x1F\0/x", 9);
  for (const SnapshotRecord& record : {sample_record(), no_files, invalid, control})
    EXPECT_EQ(snapshot_record_compact_text(record), dump_compact(Json(record)));
}

class IndexFileTest : public ::testing::Test {
 protected:
  fs::path index() const { return snapshot_index_path(dir_.path(), "prof-1"); }
  TempDir dir_;
};

// A profile with no index yet is a success with no versions, not an error, and asking must not
// create the snapshots folder.
TEST_F(IndexFileTest, MissingIndexIsAnEmptyHistory) {
  auto versions = list_snapshots(dir_.path(), "prof-1");
  ASSERT_TRUE(versions);
  EXPECT_TRUE(versions->empty());
  EXPECT_FALSE(fs::exists(dir_ / "snapshots")) << "a reader creates nothing";
}

// The listing sorts by created_at and is stable: b1 and b2 have equal times and keep their order
// in the file. Times compare as text, so a0, whose time is a prefix of the start of a's time,
// comes before a.
TEST_F(IndexFileTest, ListsOldestFirstKeepingTheOrderOfEqualTimes) {
  auto record = [](std::string id, std::string created_at) {
    SnapshotRecord r = sample_record();
    r.id = std::move(id);
    r.created_at = std::move(created_at);
    return r;
  };
  ASSERT_TRUE(save_snapshot_index(
      dir_.path(), "prof-1",
      {record("c", "2026-01-03T00:00:00+08:00"), record("b1", "2026-01-02T00:00:00+08:00"),
       record("a", "2026-01-01T00:00:00.5+08:00"), record("b2", "2026-01-02T00:00:00+08:00"),
       record("a0", "2026-01-01T00:00:00")}));
  auto versions = list_snapshots(dir_.path(), "prof-1");
  ASSERT_TRUE(versions) << versions.error();
  std::vector<std::string> ids;
  for (const auto& v : *versions) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a", "b1", "b2", "c"}));
}

// Each damaged text must make the full reader fail with a known prefix, and the other readers must
// fail with the same message, although they return less. This stops a lean reader from skipping
// over a fault that the full reader would report.
TEST_F(IndexFileTest, CorruptIndexesFailAndStayAsTheyAre) {
  // A complete record without the optional keys and without the enclosing array. Alone it tests
  // the wrong top-level type; joined into an array it is the sound neighbour of a faulty record.
  const std::string good_record =
      R"({"id":"s","profile_id":"p","created_at":"c","engine":"kopia","file_count":0,)"
      R"("total_bytes":0,"files":[],"storage_dir":"d","note":"n"})";
  struct {
    const char* name;
    std::string text;
    // Text the message must contain. Record numbers in the messages count from one, so a fault in
    // the record that follows good_record is reported as 第 2 筆.
    std::string error_contains;
  } cases[] = {
      {"empty", "", "no JSON found"},
      {"object", good_record, "需要 JSON 陣列，收到 object"},
      {"truncated", "[" + good_record + ",{\"id\":\"s\",\"profile", ""},
      {"truncated after a record", "[" + good_record, ""},
      {"missing key",
       R"([{"id":"s","profile_id":"p","created_at":"c","engine":"kopia",)"
       R"("file_count":0,"total_bytes":0,"storage_dir":"d","note":"n"}])",
       "第 1 筆快照紀錄：缺少欄位 files"},
      {"missing file key",
       "[" + good_record +
           R"(,{"id":"s","profile_id":"p","created_at":"c",)"
           R"("engine":"kopia","file_count":1,"total_bytes":0,"files":)"
           R"([{"relative_path":"x","size_bytes":1}],"storage_dir":"d","note":"n"}])",
       "第 2 筆快照紀錄：缺少欄位 files.modified_at"},
      {"wrong type",
       R"([{"id":"s","profile_id":"p","created_at":"c","engine":"kopia",)"
       R"("file_count":-1,"total_bytes":0,"files":[],"storage_dir":"d","note":"n"}])",
       "欄位 file_count 的型別不正確"},
      {"repeated key",
       R"([{"id":"s","id":"t","profile_id":"p","created_at":"c","engine":"k",)"
       R"("file_count":0,"total_bytes":0,"files":[],"storage_dir":"d","note":"n"}])",
       "欄位 id 重複出現"},
      {"trailing content", "[" + good_record + "] []", ""},
      // Faults inside a file list that is not the newest: readers that keep no lists, or only
      // the newest one, must still find them.
      {"file size of the wrong type",
       R"([{"id":"s","profile_id":"p","created_at":"a","engine":"kopia","file_count":1,)"
       R"("total_bytes":0,"files":[{"relative_path":"x","size_bytes":"1","modified_at":"-"}],)"
       R"("storage_dir":"d","note":"n"},)" +
           good_record + "]",
       "第 1 筆快照紀錄：欄位 files.size_bytes 的型別不正確"},
      {"bad escape in a file path",
       R"([{"id":"s","profile_id":"p","created_at":"a","engine":"kopia","file_count":1,)"
       R"("total_bytes":0,"files":[{"relative_path":"\q","size_bytes":1,"modified_at":"-"}],)"
       R"("storage_dir":"d","note":"n"},)" +
           good_record + "]",
       "第 1 筆快照紀錄：欄位 files.relative_path："},
      {"file path of the wrong type",
       R"([{"id":"s","profile_id":"p","created_at":"a","engine":"kopia","file_count":1,)"
       R"("total_bytes":0,"files":[{"relative_path":7,"size_bytes":1,"modified_at":"-"}],)"
       R"("storage_dir":"d","note":"n"},)" +
           good_record + "]",
       "第 1 筆快照紀錄：欄位 files.relative_path 的型別不正確"},
      {"repeated file key",
       R"([{"id":"s","profile_id":"p","created_at":"a","engine":"kopia","file_count":1,)"
       R"("total_bytes":0,"files":[{"relative_path":"x","relative_path":"y","size_bytes":1,)"
       R"("modified_at":"-"}],"storage_dir":"d","note":"n"},)" +
           good_record + "]",
       "欄位 files.relative_path 重複出現"},
  };
  // Every reading path gives the full reader's error, word for word.
  auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  for (const auto& c : cases) {
    write_text(index(), c.text);
    auto versions = list_snapshots(dir_.path(), "prof-1");
    ASSERT_FALSE(versions) << c.name;
    EXPECT_TRUE(versions.error().starts_with("解析快照索引失敗："))
        << c.name << ": " << versions.error();
    EXPECT_NE(versions.error().find(c.error_contains), std::string::npos)
        << c.name << ": " << versions.error();
    EXPECT_EQ(error_of(list_snapshot_summaries(dir_.path(), "prof-1")), versions.error()) << c.name;
    EXPECT_EQ(error_of(newest_snapshot(dir_.path(), "prof-1")), versions.error()) << c.name;
    EXPECT_EQ(error_of(load_snapshot_index(dir_.path(), "prof-1")), versions.error()) << c.name;
    // The damaged bytes must survive the four reads, so the file can still be inspected or
    // repaired by hand.
    EXPECT_EQ(read_text(index()), c.text) << c.name << ": a reader never rewrites the index";
  }
  // A folder in place of the index makes the read itself fail, before any parsing, and the readers
  // must agree on that error too.
  fs::remove(index());
  fs::create_directory(index());
  std::string unreadable = list_snapshots(dir_.path(), "prof-1").error();
  EXPECT_EQ(error_of(list_snapshot_summaries(dir_.path(), "prof-1")), unreadable);
  EXPECT_EQ(error_of(newest_snapshot(dir_.path(), "prof-1")), unreadable);
  EXPECT_EQ(error_of(load_snapshot_index(dir_.path(), "prof-1")), unreadable);
}

// Versions out of file order, two with the newest time, and lists long enough that a streamed
// write flushes inside one version.
std::vector<SnapshotRecord> unsorted_versions() {
  std::vector<SnapshotRecord> versions;
  // Naming std::pair in the first element fixes the element type, so the others can be bare
  // braces. The file order is c, a, d1, b, d2, while the listing order is a, b, c, d1, d2, which
  // the tests below rely on when they index into the list.
  for (auto [id, created_at] : {std::pair{"c", "2026-01-03"},
                                {"a", "2026-01-01"},
                                {"d1", "2026-01-04"},
                                {"b", "2026-01-02"},
                                {"d2", "2026-01-04"}}) {
    SnapshotRecord r = sample_record();
    r.id = id;
    r.created_at = created_at;
    for (int i = 0; i < 12000; ++i)
      r.files.push_back({id + std::string("/file-") + std::to_string(i), std::uint64_t(i), "-"});
    // The three files of sample_record stay in front of the 12000 added ones, so each version
    // counts 12003.
    r.file_count = r.files.size();
    versions.push_back(std::move(r));
  }
  return versions;
}

// The summary listing and the loaded index must return the full listing's records and order with
// the file lists empty, and the newest reader one full record. Their answers for a missing index
// are checked first, before the save creates the file.
TEST_F(IndexFileTest, LeanReadersAgreeWithTheFullReader) {
  EXPECT_TRUE(list_snapshot_summaries(dir_.path(), "prof-1")->empty());
  // The outer value says the read succeeded and the inner optional is empty because there is no
  // version. The two layers must be tested separately, as the later check of newest does.
  EXPECT_FALSE(*newest_snapshot(dir_.path(), "prof-1"));
  EXPECT_TRUE(load_snapshot_index(dir_.path(), "prof-1")->versions.empty());
  EXPECT_FALSE(fs::exists(dir_ / "snapshots")) << "a reader creates nothing";

  ASSERT_TRUE(save_snapshot_index(dir_.path(), "prof-1", unsorted_versions()));
  std::vector<SnapshotRecord> full = *list_snapshots(dir_.path(), "prof-1");
  std::vector<SnapshotRecord> expected = full;
  // Only the lists are dropped; file_count still says 12003, so a summary can show the count
  // without its files.
  for (SnapshotRecord& r : expected) r.files.clear();
  EXPECT_EQ(*list_snapshot_summaries(dir_.path(), "prof-1"), expected);
  EXPECT_EQ(load_snapshot_index(dir_.path(), "prof-1")->versions, expected);
  auto newest = newest_snapshot(dir_.path(), "prof-1");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(**newest, full.back());
  EXPECT_EQ((*newest)->id, "d2") << "of equal times, the later in the file";
}

// A rewrite writes what the plain cycle (list, drop, append, save) writes, byte for byte.
TEST_F(IndexFileTest, RewriteWritesWhatTheFullCycleWrites) {
  SnapshotRecord added = sample_record();
  added.id = "new";
  added.created_at = "2026-01-05";
  // The plain cycle saves into a second folder, so it leaves the index that the rewrite is about
  // to work on untouched.
  TempDir reference;
  auto full_cycle = [&](size_t drop, const SnapshotRecord* appended) {
    std::vector<SnapshotRecord> versions = *list_snapshots(dir_.path(), "prof-1");
    // Versions are dropped from the front of the sorted list, so the oldest go first. The count is
    // capped at the size: dropping 9 of 5 removes all five instead of running past the end.
    versions.erase(versions.begin(),
                   versions.begin() + static_cast<std::ptrdiff_t>(std::min(drop, versions.size())));
    if (appended != nullptr) versions.push_back(*appended);
    EXPECT_TRUE(save_snapshot_index(reference.path(), "prof-1", versions));
    return read_text(snapshot_index_path(reference.path(), "prof-1"));
  };
  // With the unsorted file the rewrite must also put the kept versions into listing order, since
  // the plain cycle saves the list it got sorted. With the sorted file they are already in that
  // order.
  for (bool sorted_file : {false, true}) {
    std::vector<SnapshotRecord> start = unsorted_versions();
    if (sorted_file)  // as any cycle writes it
      std::stable_sort(start.begin(), start.end(),
                       [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    // From five versions, dropping 2 keeps c, d1 and d2; dropping 5 leaves an empty index, or just
    // the added version when there is one.
    for (auto [drop, append] :
         {std::pair{size_t(0), true}, {2, false}, {2, true}, {5, false}, {5, true}, {9, true}}) {
      // The rewrite changes the file, so each case starts from a new save. The expected text must
      // also be worked out before the rewrite, because full_cycle lists this same index.
      ASSERT_TRUE(save_snapshot_index(dir_.path(), "prof-1", start));
      std::string expected = full_cycle(drop, append ? &added : nullptr);
      auto loaded = load_snapshot_index(dir_.path(), "prof-1");
      ASSERT_TRUE(loaded) << loaded.error();
      auto written =
          rewrite_snapshot_index(dir_.path(), "prof-1", *loaded, drop, append ? &added : nullptr);
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_text(index()), expected)
          << "sorted " << sorted_file << ", drop " << drop << ", append " << append;
    }
  }
  // Loading a missing index gives an empty one that can be passed to the rewrite, so a first
  // backup needs no separate path.
  fs::remove(index());
  auto empty = load_snapshot_index(dir_.path(), "prof-1");
  ASSERT_TRUE(rewrite_snapshot_index(dir_.path(), "prof-1", *empty, 0, &added));
  EXPECT_EQ(*list_snapshots(dir_.path(), "prof-1"), std::vector<SnapshotRecord>{added});
  for (const auto& entry : fs::directory_iterator(index().parent_path()))
    EXPECT_TRUE(entry.path().filename() == "index.json" ||
                entry.path().filename() == "index.layout")
        << "no temporary file left behind: " << entry.path();
}

// A fresh process knows nothing of an index but what the layout file beside it says. Moving the
// data directory keeps the files as they are and leaves this process's memory behind, as a
// fresh process would.
class LayoutFileTest : public ::testing::Test {
 protected:
  // Moves the data folder to a new numbered name and makes data_ follow, so index() and layout()
  // point to the new place at once. A rename keeps the inode, size and modification time of the
  // files inside, so a layout that named its index before the move still names it afterwards.
  fs::path moved() {
    fs::path to = dir_ / ("data-" + std::to_string(++moves_));
    fs::rename(data_, to);
    return data_ = to;
  }
  fs::path index() const { return snapshot_index_path(data_, "prof-1"); }
  fs::path layout() const { return index().parent_path() / "index.layout"; }
  Json layout_json() const { return *parse_json_strict(read_text(layout())); }
  void write_layout(const Json& json) const { write_text(layout(), dump_compact(json)); }
  // The truth to compare with: the full reader's records, with the file lists cleared as the
  // summary readers return them.
  std::vector<SnapshotRecord> summaries() const {
    std::vector<SnapshotRecord> out = *list_snapshots(data_, "prof-1");
    for (SnapshotRecord& r : out) r.files.clear();
    return out;
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it; members are initialised in the order of
  // their declaration.
  fs::path data_ = dir_ / "data-0";
  int moves_ = 0;
};

TEST_F(LayoutFileTest, IsTakenOnlyForTheIndexItNames) {
  ASSERT_TRUE(save_snapshot_index(data_, "prof-1", unsorted_versions()));
  const std::vector<SnapshotRecord> expected = summaries();
  const std::string text = read_text(index());
  ASSERT_TRUE(fs::exists(layout())) << "written with the index";

  // Taken as it is when it names the index: what it says is what a fresh reader lists.
  Json told = layout_json();
  // Only the note differs from the index, while the size, time and inode in the layout still
  // match. A note that comes back changed therefore proves the answer came from the layout file.
  told["versions"][0]["note"] = "from the layout file";
  write_layout(told);
  moved();
  auto listed = list_snapshot_summaries(data_, "prof-1");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0].note, "from the layout file");
  EXPECT_EQ((*listed)[1], expected[1]);

  // Otherwise the index is read whole, and the layout file made again from it.
  const auto same_times = [&] {
    // Takes the modification time now and returns a function that puts it back, so it must be
    // called before the index is written and its result after.
    auto modified = fs::last_write_time(index());
    return [this, modified] { fs::last_write_time(index(), modified); };
  };
  struct {
    const char* name;
    // Damages the layout or the index for one case. Several of these edit the shared told and
    // write it out, so told must hold the current layout when they run.
    std::function<void()> spoil;
  } cases[] = {
      {"missing", [&] { fs::remove(layout()); }},
      {"not JSON", [&] { write_text(layout(), "{\"layout\":"); }},
      {"another format", [&] { told["layout"] = 2, write_layout(told); }},
      {"another size",
       [&] { told["index_size"] = told["index_size"].get<int>() + 1, write_layout(told); }},
      {"another time", [&] { told["index_modified_ns"] = 1, write_layout(told); }},
      {"another inode", [&] { told["index_inode"] = 1, write_layout(told); }},
      {"a span past the end", [&] { told["spans"][4][1] = 1u << 30, write_layout(told); }},
      {"a span missing", [&] { told["spans"].erase(0), write_layout(told); }},
      {"a value of another type", [&] { told["spans"][0][0] = "0", write_layout(told); }},
      {"the index changed in place, same size and times",
       [&] {
         // The new id has the same length as the old one, so neither the size nor the restored
         // modification time gives the change away, and the stale layout must still be refused.
         auto restore = same_times();
         std::string changed = text;
         changed.replace(changed.find("\"c\""), 3, "\"z\"");  // the id of the first in the file
         write_text(index(), changed);
         restore();
       }},
  };
  for (const auto& c : cases) {
    // Puts back the index bytes that the previous case may have changed; the save after it then
    // makes a matching layout again.
    write_text(index(), text);
    ASSERT_TRUE(save_snapshot_index(data_, "prof-1", *list_snapshots(data_, "prof-1")));
    // Read anew for each case, so one case's damage does not carry over to the next. The false
    // note is a marker: if it shows up in the listing, the spoiled layout was believed.
    told = layout_json();
    told["versions"][0]["note"] = "from the layout file";
    write_layout(told);
    c.spoil();
    // Must come after the damage and before the reads: under the old path this process could
    // answer from memory and not look at the layout at all.
    moved();
    std::vector<SnapshotRecord> truth = summaries();
    EXPECT_EQ(*list_snapshot_summaries(data_, "prof-1"), truth) << c.name;
    // The refused layout must also have been replaced, by one that gives the real size of the
    // index.
    EXPECT_EQ(layout_json()["index_size"], fs::file_size(index())) << c.name << ": made again";
    EXPECT_NE(read_text(layout()).find(truth[0].note), std::string::npos) << c.name;
  }
}

// Reads single versions after a move, then runs a load and rewrite that starts from the layout,
// and compares the index with a plain save and the layout with one rebuilt from the index.
TEST_F(LayoutFileTest, FreshReadersReadOnlyTheVersionsTheyNeed) {
  std::vector<SnapshotRecord> versions = unsorted_versions();
  ASSERT_TRUE(save_snapshot_index(data_, "prof-1", versions));
  const std::vector<SnapshotRecord> full = *list_snapshots(data_, "prof-1");
  // A version's bytes read alone: damage elsewhere in the file goes unseen by a reader that
  // trusts the layout, and the newest version is still read right.
  std::string text = read_text(index());
  moved();
  auto newest = newest_snapshot(data_, "prof-1");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(**newest, full.back());
  // Version b is second in the listing, hence full[1], but fourth in the file, so this also checks
  // that the layout leads to the right bytes when the file is unsorted.
  auto files = browse_snapshot_files(data_, "prof-1", "b");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, full[1].files);

  // The backup's cycle reads the kept versions from the file, and writes what a whole cycle
  // writes; the layout it leaves is the one a whole read makes.
  SnapshotRecord added = sample_record();
  added.id = "new";
  added.created_at = "2026-01-05";
  moved();
  auto loaded = load_snapshot_index(data_, "prof-1");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(rewrite_snapshot_index(data_, "prof-1", *loaded, 2, &added));
  // Dropping the two oldest, a and b, leaves c, d1 and d2, and the new version goes last.
  std::vector<SnapshotRecord> kept(full.begin() + 2, full.end());
  kept.push_back(added);
  TempDir reference;
  ASSERT_TRUE(save_snapshot_index(reference.path(), "prof-1", kept));
  EXPECT_EQ(read_text(index()), read_text(snapshot_index_path(reference.path(), "prof-1")));
  // Keep what the rewrite wrote before removing the file. With no layout and a new path, the next
  // listing has to build one from the index, and both must give the same spans and versions.
  Json written = layout_json();
  fs::remove(layout());
  moved();
  ASSERT_TRUE(list_snapshot_summaries(data_, "prof-1"));
  Json rebuilt = layout_json();
  EXPECT_EQ(written["spans"], rebuilt["spans"]);
  EXPECT_EQ(written["versions"], rebuilt["versions"]);
  EXPECT_EQ(*list_snapshots(data_, "prof-1"), kept);
}

TEST_F(IndexFileTest, AnUnreadableIndexIsAReadError) {
  // Writing and removing a file first leaves the parent folder in place, which create_directory
  // needs because it makes only the last part of a path.
  write_text(index(), "[]");
  fs::remove(index());
  fs::create_directory(index());  // exists, but reading it as a file fails
  auto versions = list_snapshots(dir_.path(), "prof-1");
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error(), "讀取快照索引失敗：Is a directory");
}

TEST_F(IndexFileTest, IdsThatAreNotOnePathComponentNeverNameAFolder) {
  for (const char* id : {"", ".", "..", "../outside", "a/b"}) {
    // A missing index normally reads as an empty history, so a failure here shows that the id
    // itself was refused.
    EXPECT_FALSE(list_snapshots(dir_.path(), id)) << id;
    // The writers get a data folder that does not exist yet. That it is still missing after the
    // loop shows they refused the id before creating anything.
    EXPECT_FALSE(save_snapshot_index(dir_ / "data", id, {})) << id;
    EXPECT_FALSE(lock_snapshot_index(dir_ / "data", id)) << id;
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_EQ(list_snapshots(dir_.path(), "../x").error(), "設定檔識別碼無效：../x");
}

// One update cycle as the writers run it: lock, list, append, save; or lock, load, rewrite.
void append_version(const fs::path& data_dir, const std::string& id, bool streamed = false) {
  // The lock has to be held from before the read until after the write. If it were let go in
  // between, two writers could read the same list, and the later save would drop the other's
  // version.
  auto cycle = lock_snapshot_index(data_dir, "prof-1");
  ASSERT_TRUE(cycle) << cycle.error();
  SnapshotRecord record = sample_record();
  record.id = id;
  if (streamed) {
    auto loaded = load_snapshot_index(data_dir, "prof-1");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(rewrite_snapshot_index(data_dir, "prof-1", *loaded, 0, &record));
    return;
  }
  auto versions = list_snapshots(data_dir, "prof-1");
  ASSERT_TRUE(versions) << versions.error();
  versions->push_back(record);
  ASSERT_TRUE(save_snapshot_index(data_dir, "prof-1", *versions));
}

TEST_F(IndexFileTest, ConcurrentUpdateCyclesFromThreadsAndProcessesLoseNothing) {
  constexpr int kCycles = 15;
  // Odd rounds use the streamed rewrite and even rounds the plain save, so the two kinds of cycle
  // also compete with each other for the lock.
  auto cycles = [&](const std::string& who) {
    for (int i = 0; i < kCycles; ++i)
      append_version(dir_.path(), who + "-" + std::to_string(i), i % 2 == 1);
  };
  // The fork comes before the threads are started: a child gets only the thread that called fork,
  // and a mutex held by another thread at that moment would stay locked in it.
  pid_t child = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor runs
  // destructors on the folder that the parent still uses. Its failures are not visible in the
  // parent, so the exit status carries them over.
  if (child == 0) {
    cycles("process");
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(cycles, "thread" + std::to_string(t));
  // Readers never see a half-written index.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(list_snapshots(dir_.path(), "prof-1"));
  for (auto& thread : threads) thread.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto versions = list_snapshots(dir_.path(), "prof-1");
  ASSERT_TRUE(versions);
  // Three threads and one process, 15 cycles each, make 60 versions; a lower number means one
  // cycle overwrote another.
  EXPECT_EQ(versions->size(), 4u * kCycles);
  // Beside the index, its layout and its lock file, which may stay, no temporary file may remain
  // from the 60 writes.
  for (const auto& entry : fs::directory_iterator(index().parent_path()))
    EXPECT_TRUE(entry.path().filename() == "index.json" ||
                entry.path().filename() == "index.lock" ||
                entry.path().filename() == "index.layout")
        << entry.path() << " left behind";
}

// The count is taken from the index and not added to the stored number: a profile that says 7 but
// has two listed versions ends at 2. The second profile shows that other entries keep their
// values.
TEST_F(IndexFileTest, UpdateProfileAfterSnapshotCountsTheListedVersions) {
  BackupProfile profile{.id = "prof-1",
                        .name = "Docs",
                        .source_path = "/s",
                        .target_type = "local",
                        .target_path = "/t",
                        .schedule_mode = "smart",
                        .snapshot_count = 7};
  BackupProfile other = profile;
  other.id = "prof-2";
  other.source_path = "/s2";
  AppState state(dir_.path(), {profile, other});
  append_version(dir_.path(), "v1");
  append_version(dir_.path(), "v2");

  update_profile_after_snapshot(state, "prof-1", "2026-01-02T03:04:05+08:00");
  // Loaded from the folder again, so the checks see what was stored and not just what state holds
  // in memory.
  auto stored = load_profiles(dir_.path()).profiles;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].last_snapshot_at, "2026-01-02T03:04:05+08:00");
  EXPECT_EQ(stored[0].snapshot_count, 2u);
  EXPECT_EQ(stored[1].snapshot_count, 7u);

  // When the index cannot be read there is nothing to count, so the stored 2 goes up by one to 3
  // and the finished backup is still counted.
  write_text(index(), "not json");
  update_profile_after_snapshot(state, "prof-1", "2026-01-03T00:00:00+08:00");
  EXPECT_EQ(load_profiles(dir_.path()).profiles[0].snapshot_count, 3u) << "old count plus one";

  // An unknown id must not add a profile to the store.
  update_profile_after_snapshot(state, "no-such-profile", "x");
  EXPECT_EQ(load_profiles(dir_.path()).profiles.size(), 2u);
}

}  // namespace
}  // namespace hk
