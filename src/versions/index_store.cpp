// The index file of each profile: where it lives, reading it whole or as summaries, writing it
// crash-safely, and the lock of one profile's update cycle.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>

#include <simdjson.h>

#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"
#include "versions/index_format.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// Reads a whole file into a buffer with the parser's padding already behind the text, so the
// text is never copied once more. Room for one more chunk than the file holds lets the read
// that sees the end fit without growing the buffer.
// `opened` (when given) gets the status of the file that was read.
std::expected<std::string, std::error_code> read_padded(const fs::path& path,
                                                        struct stat* opened = nullptr) {
  constexpr size_t kChunk = 1 << 16;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  struct stat info {};
  bool known = ::fstat(fd, &info) == 0;  // on failure `info` stays all zero
  if (opened != nullptr) *opened = info;
  size_t expected = known && info.st_size > 0 ? size_t(info.st_size) : 0;
  text.reserve(expected + kChunk + simdjson::SIMDJSON_PADDING);
  while (true) {
    if (text.capacity() - text.size() < kChunk + simdjson::SIMDJSON_PADDING)
      text.reserve(text.capacity() * 2 + kChunk + simdjson::SIMDJSON_PADDING);
    size_t old_size = text.size();
    size_t room = text.capacity() - old_size - simdjson::SIMDJSON_PADDING;
    text.resize(old_size + room);
    ssize_t n = ::read(fd, text.data() + old_size, room);
    int error = errno;
    text.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && error == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
    if (n == 0) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

fs::path snapshots_dir(const fs::path& data_dir, std::string_view profile_id) {
  return data_dir / "snapshots" / std::string(profile_id);
}

fs::path snapshot_index_path(const fs::path& data_dir, std::string_view profile_id) {
  return snapshots_dir(data_dir, profile_id) / "index.json";
}

Result<void> check_profile_id(std::string_view profile_id) {
  if (!is_single_path_component(profile_id))
    return fail("設定檔識別碼無效：" + lossy_utf8(profile_id));
  return {};
}

namespace {

// The index text, or none when there is no index file. `opened` as for read_padded.
Result<std::optional<std::string>> read_index_text(const fs::path& data_dir,
                                                   std::string_view profile_id,
                                                   struct stat* opened = nullptr) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path path = snapshot_index_path(data_dir, profile_id);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
  auto text = read_padded(path, opened);
  if (!text) return fail("讀取快照索引失敗：" + text.error().message());
  return std::optional<std::string>(std::move(*text));
}

simdjson::padded_string_view padded_view(const std::string& text) {
  return simdjson::padded_string_view(text.data(), text.size(), text.capacity());
}

using Span = std::pair<size_t, size_t>;  // offset and length of a record's text

// Reads every record as `plan` says and sorts them oldest first; `spans` (when given) gets
// where each sorted record stands in `text`.
Result<std::vector<SnapshotRecord>> read_sorted(const std::string& text,
                                                index_format::ReadPlan plan,
                                                std::vector<Span>* spans = nullptr) {
  std::vector<SnapshotRecord> records;
  std::vector<Span> found;
  auto read = index_format::read_records(
      padded_view(text), plan, [&](SnapshotRecord& record, std::string_view span) -> Result<void> {
        records.push_back(std::move(record));
        if (spans != nullptr)
          found.emplace_back(span.empty() ? 0 : static_cast<size_t>(span.data() - text.data()),
                             span.size());
        return {};
      });
  if (!read) return fail("解析快照索引失敗：" + read.error());
  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return records[a].created_at < records[b].created_at;
  });
  std::vector<SnapshotRecord> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(records[i]));
  if (spans != nullptr) {
    spans->clear();
    for (size_t i : order) spans->push_back(found[i]);
  }
  return sorted;
}

// One record read again, with its files, from its own text (which a pass over the whole index
// has accepted), so that the parser's buffers are those of one record, not of the whole index.
Result<SnapshotRecord> reread_record(const std::string& text, Span span) {
  std::string one;
  one.reserve(span.second + 2 + simdjson::SIMDJSON_PADDING);
  one += '[';
  one.append(text, span.first, span.second);
  one += ']';
  auto records = index_format::read_records(padded_view(one));
  if (!records) return fail("解析快照索引失敗：" + records.error());
  if (records->size() != 1)
    return fail(std::string("解析快照索引失敗：") + simdjson::error_message(simdjson::TAPE_ERROR));
  return std::move(records->front());
}

}  // namespace

Result<std::vector<SnapshotRecord>> list_snapshots(const fs::path& data_dir,
                                                   std::string_view profile_id) {
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  if (!text) return std::vector<SnapshotRecord>();
  return read_sorted(*text, {});
}

Result<std::vector<SnapshotRecord>> list_snapshot_summaries(const fs::path& data_dir,
                                                            std::string_view profile_id) {
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  if (!text) return std::vector<SnapshotRecord>();
  return read_sorted(*text, {.keep_files = false});
}

Result<std::optional<SnapshotRecord>> newest_snapshot(const fs::path& data_dir,
                                                      std::string_view profile_id) {
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  if (!text) return std::optional<SnapshotRecord>();
  std::vector<Span> spans;
  std::vector<SnapshotRecord> versions;
  HK_ASSIGN_OR_RETURN(versions, read_sorted(*text, {.keep_files = false}, &spans));
  if (versions.empty()) return std::optional<SnapshotRecord>();
  SnapshotRecord newest;
  HK_ASSIGN_OR_RETURN(newest, reread_record(*text, spans.back()));
  return std::optional<SnapshotRecord>(std::move(newest));
}

Result<LoadedSnapshotIndex> load_snapshot_index(const fs::path& data_dir,
                                                std::string_view profile_id) {
  LoadedSnapshotIndex loaded;
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  if (!text) return loaded;
  HK_ASSIGN_OR_RETURN(loaded.versions, read_sorted(*text, {.keep_files = false}, &loaded.spans_));
  loaded.text_ = std::move(*text);
  return loaded;
}

Result<void> save_snapshot_index(const fs::path& data_dir, std::string_view profile_id,
                                 const std::vector<SnapshotRecord>& records) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path folder = snapshots_dir(data_dir, profile_id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("建立快照索引目錄失敗：" + error.message());
  std::string text;
  try {
    text = snapshot_index_to_text(records);
  } catch (const std::exception& e) {
    return fail(std::string("序列化快照索引失敗：") + e.what());
  }
  if (auto written = write_file_atomically(folder / "index.json", text))
    return fail("寫入快照索引失敗：" + written.message());
  return {};
}

Result<void> rewrite_snapshot_index(const fs::path& data_dir, std::string_view profile_id,
                                    const LoadedSnapshotIndex& loaded, size_t drop_oldest,
                                    const SnapshotRecord* appended) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  drop_oldest = std::min(drop_oldest, loaded.spans_.size());
  size_t total = loaded.spans_.size() - drop_oldest + (appended != nullptr ? 1 : 0);
  if (total == 0) return save_snapshot_index(data_dir, profile_id, {});
  fs::path folder = snapshots_dir(data_dir, profile_id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("建立快照索引目錄失敗：" + error.message());
  AtomicFileWriter writer(folder / "index.json");
  if (auto opened = writer.open()) return fail("寫入快照索引失敗：" + opened.message());
  try {
    std::string out = "[\n";
    size_t written = 0;
    auto put = [&](const SnapshotRecord& record) {
      index_format::append_record(out, record, &writer);
      out += ++written < total ? ",\n" : "\n";
      writer.write(out);
      out.clear();
    };
    for (size_t i = drop_oldest; i < loaded.spans_.size(); ++i) {
      SnapshotRecord record;
      HK_ASSIGN_OR_RETURN(record, reread_record(loaded.text_, loaded.spans_[i]));
      put(record);
    }
    if (appended != nullptr) put(*appended);
    writer.write("]");
  } catch (const std::exception& e) {
    return fail(std::string("序列化快照索引失敗：") + e.what());
  }
  if (auto committed = writer.commit()) return fail("寫入快照索引失敗：" + committed.message());
  return {};
}

void remove_abandoned_index_writes(const fs::path& data_dir) {
  std::error_code error;
  for (fs::directory_iterator it(data_dir / "snapshots", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory)
      remove_abandoned_replacements(it->path() / "index.json");
  }
}

// ---------------------------------------------------------------------------------------------
// Browsing: the summaries, then one version's files at a time. What a listing found is kept per
// profile with the identity of the file it read; the index is only ever replaced whole (by
// rename), so while the file is the same, the summaries are the same and each version's text
// stands where it stood.

namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& info) {
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

struct IndexLayout {
  FileIdentity identity;
  std::vector<SnapshotRecord> versions;  // summaries, oldest first
  std::vector<Span> spans;               // where each stands in the file
};

class LayoutCache {
 public:
  std::optional<IndexLayout> find(const std::string& key, const FileIdentity& identity) {
    std::lock_guard guard(mutex_);
    auto found = layouts_.find(key);
    if (found == layouts_.end() || !(found->second.identity == identity)) return std::nullopt;
    return found->second;
  }
  void keep(const std::string& key, IndexLayout layout) {
    std::lock_guard guard(mutex_);
    layouts_[key] = std::move(layout);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, IndexLayout> layouts_;  // guarded by mutex_; one per profile ever browsed
};

LayoutCache& layout_cache() {
  static LayoutCache* cache = new LayoutCache;  // never destroyed: threads may outlive exit()
  return *cache;
}

std::string profile_key(const fs::path& data_dir, std::string_view profile_id) {
  std::error_code error;
  fs::path absolute = fs::absolute(data_dir, error);
  std::string key = (error ? data_dir : absolute).lexically_normal().string();
  key += '\0';
  key += profile_id;
  return key;
}

// The whole index read and checked as list_snapshot_summaries does, its layout kept. None
// when there is no index; `text` (when given) keeps the text read.
Result<std::optional<IndexLayout>> read_layout(const fs::path& data_dir,
                                               std::string_view profile_id,
                                               std::string* text = nullptr) {
  struct stat opened {};
  std::optional<std::string> read;
  HK_ASSIGN_OR_RETURN(read, read_index_text(data_dir, profile_id, &opened));
  if (!read) return std::optional<IndexLayout>();
  IndexLayout layout{identity_of(opened), {}, {}};
  HK_ASSIGN_OR_RETURN(layout.versions, read_sorted(*read, {.keep_files = false}, &layout.spans));
  layout_cache().keep(profile_key(data_dir, profile_id), layout);
  if (text != nullptr) *text = std::move(*read);
  return std::optional<IndexLayout>(std::move(layout));
}

// The layout kept for the index file as it is now, if any.
std::optional<IndexLayout> current_layout(const fs::path& data_dir, std::string_view profile_id) {
  struct stat info {};
  if (::stat(snapshot_index_path(data_dir, profile_id).c_str(), &info) != 0) return std::nullopt;
  return layout_cache().find(profile_key(data_dir, profile_id), identity_of(info));
}

std::optional<size_t> position_of(const IndexLayout& layout, std::string_view snapshot_id) {
  for (size_t i = 0; i < layout.versions.size(); ++i)
    if (layout.versions[i].id == snapshot_id) return i;
  return std::nullopt;
}

// One version's record read from its own bytes of the file; none when the file is no longer
// the one whose layout this is (the record found is then not the one asked for).
std::optional<SnapshotRecord> read_one(const fs::path& data_dir, std::string_view profile_id,
                                       const IndexLayout& layout, size_t position) {
  int fd = ::open(snapshot_index_path(data_dir, profile_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  auto [offset, length] = layout.spans[position];
  std::string text;
  bool whole = ::fstat(fd, &info) == 0 && identity_of(info) == layout.identity && length > 0;
  if (whole) {
    text.reserve(length + 2 + simdjson::SIMDJSON_PADDING);
    text.resize(length + 1);
    text[0] = '[';
    size_t done = 0;
    while (whole && done < length) {
      ssize_t n = ::pread(fd, text.data() + 1 + done, length - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        whole = false;
      else
        done += size_t(n);
    }
    text += ']';
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  auto records = index_format::read_records(padded_view(text));
  if (!records || records->size() != 1 || records->front().id != layout.versions[position].id)
    return std::nullopt;
  return std::move(records->front());
}

}  // namespace

Result<std::vector<SnapshotRecord>> browse_snapshot_summaries(const fs::path& data_dir,
                                                              std::string_view profile_id) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  if (auto layout = current_layout(data_dir, profile_id)) return std::move(layout->versions);
  std::optional<IndexLayout> layout;
  HK_ASSIGN_OR_RETURN(layout, read_layout(data_dir, profile_id));
  if (!layout) return std::vector<SnapshotRecord>();
  return std::move(layout->versions);
}

Result<std::vector<SnapshotFileEntry>> browse_snapshot_files(const fs::path& data_dir,
                                                             std::string_view profile_id,
                                                             std::string_view snapshot_id) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  auto unknown = [&] { return fail("找不到指定的快照版本：" + lossy_utf8(snapshot_id)); };
  if (auto layout = current_layout(data_dir, profile_id)) {
    auto position = position_of(*layout, snapshot_id);
    if (!position) return unknown();
    if (auto record = read_one(data_dir, profile_id, *layout, *position))
      return std::move(record->files);
  }
  // No layout for the file as it is now: the whole index once, as a listing reads it.
  std::string text;
  std::optional<IndexLayout> layout;
  HK_ASSIGN_OR_RETURN(layout, read_layout(data_dir, profile_id, &text));
  if (!layout) return unknown();
  auto position = position_of(*layout, snapshot_id);
  if (!position) return unknown();
  SnapshotRecord record;
  HK_ASSIGN_OR_RETURN(record, reread_record(text, layout->spans[*position]));
  return std::move(record.files);
}

// ---------------------------------------------------------------------------------------------

namespace {

// One mutex per (data directory, profile), created on first use and kept for the life of the
// process (there are few profiles; never freeing them keeps every reference valid).
std::unique_lock<std::mutex> lock_in_process(const fs::path& data_dir, std::string_view id) {
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by mutex
  };
  static Registry* registry = new Registry;  // never destroyed: threads may outlive exit()
  std::error_code error;
  fs::path absolute = fs::absolute(data_dir, error);
  std::string key = (error ? data_dir : absolute).lexically_normal().string();
  key += '\0';
  key += id;
  std::mutex* profile_mutex;
  {
    std::lock_guard guard(registry->mutex);
    auto& slot = registry->locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    profile_mutex = slot.get();
  }
  return std::unique_lock(*profile_mutex);
}

}  // namespace

SnapshotIndexLock::SnapshotIndexLock(std::unique_lock<std::mutex> in_process, int fd)
    : in_process_(std::move(in_process)), fd_(fd) {}

SnapshotIndexLock::SnapshotIndexLock(SnapshotIndexLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

SnapshotIndexLock::~SnapshotIndexLock() {
  // Closing the only descriptor of the lock file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

Result<SnapshotIndexLock> lock_snapshot_index(const fs::path& data_dir,
                                              std::string_view profile_id) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path folder = snapshots_dir(data_dir, profile_id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("建立快照索引目錄失敗：" + error.message());
  std::unique_lock in_process = lock_in_process(data_dir, profile_id);
  fs::path lock_file = folder / "index.lock";
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail("鎖定快照索引失敗：" + std::error_code(errno, std::generic_category()).message());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::error_code failed(errno, std::generic_category());
    ::close(fd);
    return fail("鎖定快照索引失敗：" + failed.message());
  }
  return SnapshotIndexLock(std::move(in_process), fd);
}

}  // namespace hk
