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

#include <openssl/evp.h>
#include <simdjson.h>

#include "support/files.h"
#include "support/json.h"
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

// ---------------------------------------------------------------------------------------------
// The layout of an index: its summaries and where each version's text stands in the file. It
// is known from memory (per profile, for as long as the file is the one read), else from the
// layout file beside the index, else from a whole read, which then writes that file. The index
// is only ever replaced whole (by rename), so while the file is the same, the summaries are the
// same and each version's text stands where it stood.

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
  std::string edges;                     // the digest of the file's first and last bytes
  // The file is one this process wrote: each version's text is append_record's own bytes, so
  // a rewrite may take it over as it stands instead of reading the version and writing it again.
  bool ours = false;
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
  std::map<std::string, IndexLayout> layouts_;  // guarded by mutex_; one per profile ever read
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

// The layout file: beside the index, rewritten (atomically) with it. It is a shortcut, never a
// source: it is trusted only for the index whose inode, size, modification time and first and
// last bytes it names, and a layout file that is missing, stale or unreadable is made again
// from a whole read.
constexpr std::string_view kLayoutFile = "index.layout";
constexpr int kLayoutFormat = 1;
constexpr size_t kEdgeBytes = 64 << 10;

fs::path layout_path(const fs::path& data_dir, std::string_view profile_id) {
  return snapshots_dir(data_dir, profile_id) / std::string(kLayoutFile);
}

std::string hex_sha256(std::string_view a, std::string_view b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(context, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The digest of an index's first and last kEdgeBytes (the whole text when it is shorter).
std::string edges_of_text(std::string_view text) {
  size_t n = std::min(text.size(), kEdgeBytes);
  return hex_sha256(text.substr(0, n), text.substr(text.size() - n));
}

bool pread_all(int fd, char* out, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, off_t(offset + off_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::string edges_of_file(int fd, off_t size) {
  size_t n = std::min(size_t(size), kEdgeBytes);
  std::string head(n, '\0'), tail(n, '\0');
  if (!pread_all(fd, head.data(), n, 0) || !pread_all(fd, tail.data(), n, off_t(size - off_t(n))))
    return {};
  return hex_sha256(head, tail);
}

void write_layout_file(const fs::path& data_dir, std::string_view profile_id,
                       const IndexLayout& layout) {
  if (layout.edges.empty()) return;
  try {
    Json spans = Json::array(), versions = Json::array();
    for (const Span& span : layout.spans) spans.push_back(Json::array({span.first, span.second}));
    for (const SnapshotRecord& version : layout.versions) versions.push_back(version);
    Json file = {{"layout", kLayoutFormat},
                 {"index_inode", std::uint64_t(layout.identity.inode)},
                 {"index_size", std::uint64_t(layout.identity.size)},
                 {"index_modified_ns", layout.identity.modified_ns},
                 {"index_edges_sha256", layout.edges},
                 {"spans", std::move(spans)},
                 {"versions", std::move(versions)}};
    // A failed write only costs the next fresh process a whole read.
    (void)write_file_atomically(layout_path(data_dir, profile_id), dump_compact(file));
  } catch (const std::exception&) {
  }
}

// The layout the layout file gives for the index whose status is `info` and whose edges'
// digest is `edges`, when it names that very file; none otherwise.
std::optional<IndexLayout> trusted_layout_file(const fs::path& data_dir,
                                               std::string_view profile_id, const struct stat& info,
                                               const std::string& edges) {
  auto text = read_file(layout_path(data_dir, profile_id));
  if (!text) return std::nullopt;
  auto file = parse_json_strict(*text);
  if (!file || !file->is_object()) return std::nullopt;
  try {
    const FileIdentity now = identity_of(info);
    if (file->at("layout") != kLayoutFormat ||
        file->at("index_inode").get<std::uint64_t>() != std::uint64_t(now.inode) ||
        file->at("index_size").get<std::uint64_t>() != std::uint64_t(now.size) ||
        file->at("index_modified_ns").get<std::int64_t>() != now.modified_ns)
      return std::nullopt;
    const Json& spans = file->at("spans");
    const Json& versions = file->at("versions");
    if (!spans.is_array() || !versions.is_array() || spans.size() != versions.size())
      return std::nullopt;
    if (edges.empty() || file->at("index_edges_sha256") != edges) return std::nullopt;
    IndexLayout layout{now, {}, {}, edges};
    for (const Json& span : spans) {
      auto offset = span.at(0).get<std::uint64_t>(), length = span.at(1).get<std::uint64_t>();
      if (length == 0 || offset > std::uint64_t(now.size) ||
          length > std::uint64_t(now.size) - offset)
        return std::nullopt;
      layout.spans.emplace_back(size_t(offset), size_t(length));
    }
    auto records = snapshot_index_from_text(dump_compact(versions));
    if (!records || records->size() != layout.spans.size()) return std::nullopt;
    layout.versions = std::move(*records);
    return layout;
  } catch (const std::exception&) {
    return std::nullopt;  // a missing key or a value of another type
  }
}

// Where the index's text was read whole (when `text` is given and the layout was not known).
struct LayoutRead {
  std::optional<IndexLayout> layout;  // none: no index
  bool whole = false;                 // the text was read and checked whole just now
};

// The layout of the index as it is now, with list_snapshot_summaries' errors: from memory,
// from the layout file, or from a whole read (`fresh` forces one) that writes the layout file
// again. Whatever is remembered is only taken for the file whose identity and edges it names
// (a file rewritten in place within one tick of the clock keeps its size and times). `text`
// (when given) gets the text of a whole read.
Result<LayoutRead> index_layout(const fs::path& data_dir, std::string_view profile_id,
                                std::string* text = nullptr, bool fresh = false) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path path = snapshot_index_path(data_dir, profile_id);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return LayoutRead{};
  std::string key = profile_key(data_dir, profile_id);
  // Only a plain file keeps its bytes where a layout says they are (and can be read twice).
  if (!fresh && S_ISREG(info.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<IndexLayout> known;
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0) {
      std::string edges = edges_of_file(fd, opened.st_size);
      known = layout_cache().find(key, identity_of(opened));
      if (known && known->edges != edges) known.reset();
      if (!known) {
        known = trusted_layout_file(data_dir, profile_id, opened, edges);
        if (known) layout_cache().keep(key, *known);
      }
    }
    if (fd >= 0) ::close(fd);
    if (known) return LayoutRead{std::move(known), false};
  }
  struct stat opened {};
  std::optional<std::string> read;
  HK_ASSIGN_OR_RETURN(read, read_index_text(data_dir, profile_id, &opened));
  if (!read) return LayoutRead{};
  IndexLayout layout{identity_of(opened), {}, {}, edges_of_text(*read)};
  HK_ASSIGN_OR_RETURN(layout.versions, read_sorted(*read, {.keep_files = false}, &layout.spans));
  layout_cache().keep(key, layout);
  write_layout_file(data_dir, profile_id, layout);
  if (text != nullptr) *text = std::move(*read);
  return LayoutRead{std::move(layout), true};
}

// The bytes of one record in the open index `fd` as a list of that record alone, with the
// parser's padding; none when they cannot be read.
std::optional<std::string> span_as_list(int fd, const IndexLayout& layout, size_t position) {
  auto [offset, length] = layout.spans[position];
  std::string text;
  text.reserve(length + 2 + simdjson::SIMDJSON_PADDING);
  text.resize(length + 1);
  text[0] = '[';
  if (length == 0 || !pread_all(fd, text.data() + 1, length, off_t(offset))) return std::nullopt;
  text += ']';
  return text;
}

// One record read with its files from its own bytes of the open index `fd`; none when the
// bytes there are not that record (the file is no longer the one whose layout this is).
std::optional<SnapshotRecord> read_span(int fd, const IndexLayout& layout, size_t position) {
  std::optional<std::string> text = span_as_list(fd, layout, position);
  if (!text) return std::nullopt;
  auto records = index_format::read_records(padded_view(*text));
  if (!records || records->size() != 1 || records->front().id != layout.versions[position].id)
    return std::nullopt;
  return std::move(records->front());
}

// The text of one record as it stands in the open index `fd`, from its "{" to its "}", once it
// has been checked as a listing checks it; none when the bytes there are not that record.
std::optional<std::string> checked_span(int fd, const IndexLayout& layout, size_t position) {
  std::optional<std::string> list = span_as_list(fd, layout, position);
  if (!list) return std::nullopt;
  std::string& text = *list;
  size_t count = 0;
  bool same = false;
  auto read =
      index_format::read_records(padded_view(text), {.keep_files = false},
                                 [&](SnapshotRecord& record, std::string_view) -> Result<void> {
                                   same = ++count == 1 && record.id == layout.versions[position].id;
                                   return {};
                                 });
  size_t end = text.rfind('}');
  if (!read || count != 1 || !same || end == std::string::npos) return std::nullopt;
  text.resize(end + 1);
  text.erase(0, 1);
  return list;
}

// The same, opening the index, and only while it is the file the layout was made of.
std::optional<SnapshotRecord> read_one(const fs::path& data_dir, std::string_view profile_id,
                                       const IndexLayout& layout, size_t position) {
  int fd = ::open(snapshot_index_path(data_dir, profile_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<SnapshotRecord> record;
  if (::fstat(fd, &info) == 0 && identity_of(info) == layout.identity)
    record = read_span(fd, layout, position);
  ::close(fd);
  return record;
}

std::optional<size_t> position_of(const IndexLayout& layout, std::string_view snapshot_id) {
  for (size_t i = 0; i < layout.versions.size(); ++i)
    if (layout.versions[i].id == snapshot_id) return i;
  return std::nullopt;
}

// The version `find` names in the layout (none: no such version), with its files: from its
// own bytes, or from a whole read when that is what found the layout, or when the index was
// replaced since the layout was known.
template <class Find>
Result<std::optional<SnapshotRecord>> read_version(const fs::path& data_dir,
                                                   std::string_view profile_id, Find find) {
  std::string text;
  LayoutRead read;
  HK_ASSIGN_OR_RETURN(read, index_layout(data_dir, profile_id, &text));
  while (true) {
    if (!read.layout) return std::optional<SnapshotRecord>();
    std::optional<size_t> found = find(*read.layout);
    if (!found) return std::optional<SnapshotRecord>();
    if (read.whole) {
      SnapshotRecord record;
      HK_ASSIGN_OR_RETURN(record, reread_record(text, read.layout->spans[*found]));
      return std::optional<SnapshotRecord>(std::move(record));
    }
    if (auto record = read_one(data_dir, profile_id, *read.layout, *found))
      return std::optional<SnapshotRecord>(std::move(*record));
    HK_ASSIGN_OR_RETURN(read, index_layout(data_dir, profile_id, &text, true));
  }
}

// The record without its files, never copying them.
SnapshotRecord summary_of(const SnapshotRecord& record) {
  return {.id = record.id,
          .profile_id = record.profile_id,
          .created_at = record.created_at,
          .engine = record.engine,
          .file_count = record.file_count,
          .total_bytes = record.total_bytes,
          .files = {},
          .storage_dir = record.storage_dir,
          .note = record.note,
          .kopia_snapshot_id = record.kopia_snapshot_id,
          .kopia_root_oid = record.kopia_root_oid};
}

// After a write: the layout of what was written (records and spans in file order), sorted as a
// listing sorts, kept in memory and in the layout file.
void remember_written(const fs::path& data_dir, std::string_view profile_id,
                      std::vector<SnapshotRecord> summaries, std::vector<Span> spans) {
  fs::path path = snapshot_index_path(data_dir, profile_id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  std::string edges;
  if (::fstat(fd, &info) == 0) edges = edges_of_file(fd, info.st_size);
  ::close(fd);
  if (edges.empty()) return;
  std::vector<size_t> order(summaries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return summaries[a].created_at < summaries[b].created_at;
  });
  IndexLayout layout{identity_of(info), {}, {}, std::move(edges), true};
  for (size_t i : order) {
    layout.versions.push_back(std::move(summaries[i]));
    layout.spans.push_back(spans[i]);
  }
  write_layout_file(data_dir, profile_id, layout);
  layout_cache().keep(profile_key(data_dir, profile_id), std::move(layout));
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
  LayoutRead read;
  HK_ASSIGN_OR_RETURN(read, index_layout(data_dir, profile_id));
  if (!read.layout) return std::vector<SnapshotRecord>();
  return std::move(read.layout->versions);
}

Result<std::vector<SnapshotRecord>> browse_snapshot_summaries(const fs::path& data_dir,
                                                              std::string_view profile_id) {
  return list_snapshot_summaries(data_dir, profile_id);
}

Result<std::vector<SnapshotFileEntry>> browse_snapshot_files(const fs::path& data_dir,
                                                             std::string_view profile_id,
                                                             std::string_view snapshot_id) {
  std::optional<SnapshotRecord> record;
  HK_ASSIGN_OR_RETURN(record, read_version(data_dir, profile_id, [&](const IndexLayout& layout) {
                        return position_of(layout, snapshot_id);
                      }));
  if (!record) return fail("找不到指定的快照版本：" + lossy_utf8(snapshot_id));
  return std::move(record->files);
}

Result<std::optional<SnapshotRecord>> newest_snapshot(const fs::path& data_dir,
                                                      std::string_view profile_id) {
  return read_version(data_dir, profile_id, [](const IndexLayout& layout) {
    return layout.versions.empty() ? std::nullopt
                                   : std::optional<size_t>(layout.versions.size() - 1);
  });
}

Result<LoadedSnapshotIndex> load_snapshot_index(const fs::path& data_dir,
                                                std::string_view profile_id) {
  LoadedSnapshotIndex loaded;
  std::string text;
  LayoutRead read;
  HK_ASSIGN_OR_RETURN(read, index_layout(data_dir, profile_id, &text));
  if (!read.layout) return loaded;
  if (!read.whole) {
    // The kept versions are read from the file, one at a time, through this descriptor: the
    // file it names is the one the layout is of, whatever replaces it later.
    int fd = ::open(snapshot_index_path(data_dir, profile_id).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && identity_of(info) == read.layout->identity) {
      loaded.file_.fd = fd;
    } else {
      if (fd >= 0) ::close(fd);
      HK_ASSIGN_OR_RETURN(read, index_layout(data_dir, profile_id, &text, true));
      if (!read.layout) return loaded;
    }
  }
  loaded.versions = std::move(read.layout->versions);
  loaded.spans_ = std::move(read.layout->spans);
  loaded.ours_ = !read.whole && read.layout->ours;
  // Read whole just now: the kept versions are taken from that text.
  if (read.whole) loaded.text_ = std::move(text);
  return loaded;
}

LoadedSnapshotIndex::OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

Result<void> save_snapshot_index(const fs::path& data_dir, std::string_view profile_id,
                                 const std::vector<SnapshotRecord>& records) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path folder = snapshots_dir(data_dir, profile_id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("建立快照索引目錄失敗：" + error.message());
  std::string text;
  std::vector<Span> spans;
  try {
    text = snapshot_index_to_text(records, &spans);
  } catch (const std::exception& e) {
    return fail(std::string("序列化快照索引失敗：") + e.what());
  }
  if (auto written = write_file_atomically(folder / "index.json", text))
    return fail("寫入快照索引失敗：" + written.message());
  std::vector<SnapshotRecord> summaries;
  for (const SnapshotRecord& record : records) summaries.push_back(summary_of(record));
  remember_written(data_dir, profile_id, std::move(summaries), std::move(spans));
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
  // The kept versions come from the loaded text, or else from the index file as loaded.
  const int source = loaded.text_.empty() ? loaded.file_.fd : -1;
  IndexLayout from{{}, loaded.versions, loaded.spans_, {}};
  AtomicFileWriter writer(folder / "index.json");
  if (auto opened = writer.open()) return fail("寫入快照索引失敗：" + opened.message());
  std::vector<SnapshotRecord> summaries;
  std::vector<Span> spans;
  try {
    std::string out = "[\n";
    size_t written = 0, bytes = 0;
    // One version's text, written by `append` into `out` (which may flush some of it).
    auto put = [&](const SnapshotRecord& summary, auto append) {
      size_t start = bytes + out.size() + 2;  // past the indentation before its "{"
      size_t flushed = 0;
      append(flushed);
      bool last = ++written == total;
      spans.emplace_back(start, bytes + flushed + out.size() - start + (last ? 1 : 0));
      summaries.push_back(summary);
      out += last ? "\n" : ",\n";
      writer.write(out);
      bytes += flushed + out.size();
      out.clear();
    };
    auto put_record = [&](const SnapshotRecord& record) {
      put(summary_of(record),
          [&](size_t& flushed) { index_format::append_record(out, record, &writer, &flushed); });
    };
    for (size_t i = drop_oldest; i < loaded.spans_.size(); ++i) {
      if (loaded.ours_ && source >= 0) {
        std::optional<std::string> text = checked_span(source, from, i);
        if (!text)
          return fail(std::string("解析快照索引失敗：") +
                      simdjson::error_message(simdjson::TAPE_ERROR));
        put(loaded.versions[i], [&](size_t& flushed) {
          out += "  ";
          writer.write(out);
          writer.write(*text);
          flushed += out.size() + text->size();
          out.clear();
        });
        continue;
      }
      SnapshotRecord record;
      if (source < 0) {
        HK_ASSIGN_OR_RETURN(record, reread_record(loaded.text_, loaded.spans_[i]));
      } else {
        auto one = read_span(source, from, i);
        if (!one)
          return fail(std::string("解析快照索引失敗：") +
                      simdjson::error_message(simdjson::TAPE_ERROR));
        record = std::move(*one);
      }
      put_record(record);
    }
    if (appended != nullptr) put_record(*appended);
    writer.write("]");
  } catch (const std::exception& e) {
    return fail(std::string("序列化快照索引失敗：") + e.what());
  }
  if (auto committed = writer.commit()) return fail("寫入快照索引失敗：" + committed.message());
  remember_written(data_dir, profile_id, std::move(summaries), std::move(spans));
  return {};
}

void remove_abandoned_index_writes(const fs::path& data_dir) {
  std::error_code error;
  for (fs::directory_iterator it(data_dir / "snapshots", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      remove_abandoned_replacements(it->path() / "index.json");
      remove_abandoned_replacements(it->path() / std::string(kLayoutFile));
    }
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
