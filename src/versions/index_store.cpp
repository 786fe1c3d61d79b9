// The index file of each profile: where it lives, reading it whole or as summaries, writing it
// crash-safely, and the lock of one profile's update cycle.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <numeric>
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
std::expected<std::string, std::error_code> read_padded(const fs::path& path) {
  constexpr size_t kChunk = 1 << 16;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  struct stat info;
  size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? size_t(info.st_size) : 0;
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

// The index text, or none when there is no index file.
Result<std::optional<std::string>> read_index_text(const fs::path& data_dir,
                                                   std::string_view profile_id) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path path = snapshot_index_path(data_dir, profile_id);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
  auto text = read_padded(path);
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
