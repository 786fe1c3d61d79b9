/*
 * Stores the versions of a profile as one JSON array in index.json and reads them back. Text is
 * produced by append_record, into one string or in pieces into an AtomicFileWriter; it is read by
 * IndexReader, which hands over one record at a time, and read_sorted puts the records oldest
 * first. A change takes lock_snapshot_index, then load_snapshot_index, which keeps the text and
 * each record's place in it, then rewrite_snapshot_index, which reads the kept records again one
 * by one so that only one of their file lists is in memory. Plain reads take no lock.
 */
#include "kopia_bridge/snapshot_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/app_state.h"
#include "profiles/store.h"
#include "support/files.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

// The keys and their order must match append_record, which writes the same record by hand; a new
// key also needs an entry in RecordKey and kRecordKeys to be read back. An absent optional becomes
// null, not a missing key.
void to_json(Json& json, const SnapshotRecord& r) {
  json = Json::object();
  json["id"] = r.id;
  json["profile_id"] = r.profile_id;
  json["created_at"] = r.created_at;
  json["engine"] = r.engine;
  json["file_count"] = r.file_count;
  json["total_bytes"] = r.total_bytes;
  json["files"] = r.files;
  json["storage_dir"] = r.storage_dir;
  json["note"] = r.note;
  json["kopia_snapshot_id"] = r.kopia_snapshot_id ? Json(*r.kopia_snapshot_id) : Json(nullptr);
  json["kopia_root_oid"] = r.kopia_root_oid ? Json(*r.kopia_root_oid) : Json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Writing. One writer for the exact bytes the generic JSON printer would give (two-space
// indentation, ": " after keys, the same escapes), without building a document first: an
// index holds the file list of every version and is rewritten on every backup.

namespace {

// Expects valid UTF-8. Copies runs of ordinary bytes in one append and stops only at quotes,
// backslashes and bytes below 0x20; the bytes of multi-byte characters are all 0x80 or above and
// pass through unchanged.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run before this byte; the next run starts just after it. For a"b the first flush
    // copies a, the escape follows, and the append after the loop copies b.
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes without a short form get four hex digits, the first two being zero: 0x1f
        // gives 1 from the high half and f from the low half, so 001f.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // The parser refuses a text that is not UTF-8 as a whole, so a single file name with stray bytes
  // would make the entire index unreadable. Such names are converted first, which means they do
  // not come back byte for byte.
  if (simdjson::validate_utf8(text.data(), text.size()))
    append_escaped_valid(out, text);
  else
    append_escaped_valid(out, lossy_utf8(text));
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes are enough and to_chars cannot fail here.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The key is written without escaping, so it must be a plain name such as the literals in
// append_record.
void append_key(std::string& out, std::string_view indent, std::string_view key) {
  out += indent;
  out += '"';
  out += key;
  out += "\": ";
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  // An empty string is written as "" and stays different from an absent value when read back.
  if (value)
    append_string(out, *value);
  else
    out += "null";
}

// Output past this size goes to `sink` (when there is one) between two file entries, so that a
// streamed write never holds a whole file list as text.
constexpr size_t kFlushAt = 1 << 20;

// Appends one record without a line end or comma after it; the caller adds the separator, since
// only it knows whether another record follows. With a sink, the start of the record may already
// have left the buffer on return, so out then holds just the rest.
void append_record(std::string& out, const SnapshotRecord& r, AtomicFileWriter* sink = nullptr) {
  constexpr std::string_view k2 = "    ", k4 = "        ";
  out += "  {\n";
  append_key(out, k2, "id"), append_string(out, r.id), out += ",\n";
  append_key(out, k2, "profile_id"), append_string(out, r.profile_id), out += ",\n";
  append_key(out, k2, "created_at"), append_string(out, r.created_at), out += ",\n";
  append_key(out, k2, "engine"), append_string(out, r.engine), out += ",\n";
  append_key(out, k2, "file_count"), append_number(out, r.file_count), out += ",\n";
  append_key(out, k2, "total_bytes"), append_number(out, r.total_bytes), out += ",\n";
  append_key(out, k2, "files");
  // An empty list stays on one line, as the generic printer writes it.
  if (r.files.empty()) {
    out += "[],\n";
  } else {
    out += "[\n";
    for (size_t i = 0; i < r.files.size(); ++i) {
      const SnapshotFileEntry& f = r.files[i];
      out += "      {\n";
      append_key(out, k4, "relative_path"), append_string(out, f.relative_path), out += ",\n";
      append_key(out, k4, "size_bytes"), append_number(out, f.size_bytes), out += ",\n";
      append_key(out, k4, "modified_at"), append_string(out, f.modified_at), out += "\n";
      // The last entry takes no comma: with three files, i is 2 and 2 + 1 < 3 is false.
      out += i + 1 < r.files.size() ? "      },\n" : "      }\n";
      // Tested after a complete entry, so the buffer can pass 1,048,576 bytes by up to one entry
      // before it is emptied.
      if (sink != nullptr && out.size() >= kFlushAt) {
        sink->write(out);
        out.clear();
      }
    }
    out += "    ],\n";
  }
  append_key(out, k2, "storage_dir"), append_string(out, r.storage_dir), out += ",\n";
  append_key(out, k2, "note"), append_string(out, r.note), out += ",\n";
  append_key(out, k2, "kopia_snapshot_id"), append_optional(out, r.kopia_snapshot_id), out += ",\n";
  append_key(out, k2, "kopia_root_oid"), append_optional(out, r.kopia_root_oid), out += "\n";
  out += "  }";
}

// A guess used only to reserve memory: one record with empty note and folder and two files with
// 10-byte paths gives 2 + 400 + 2 × 120 = 642. Too low a guess costs a reallocation, not
// correctness.
size_t estimated_size(const std::vector<SnapshotRecord>& records) {
  size_t size = 2;
  for (const SnapshotRecord& r : records) {
    size += 400 + r.note.size() + r.storage_dir.size();
    for (const SnapshotFileEntry& f : r.files) size += 110 + f.relative_path.size();
  }
  return size;
}

}  // namespace

std::string snapshot_index_to_text(const std::vector<SnapshotRecord>& records) {
  // Without this case the loop would leave an empty array spread over two lines.
  if (records.empty()) return "[]";
  std::string out;
  out.reserve(estimated_size(records));
  out += "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    append_record(out, records[i]);
    out += i + 1 < records.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading, straight from the text into records: the on-demand parser never builds a document,
// so an index costs little more memory than its text and its records.

namespace {

// Each value is both the position in kRecordKeys and the bit in read_record's seen mask, so the
// two lists must stay in the same order. Required keys come before kKopiaSnapshotId, optional ones
// from there on.
enum RecordKey : unsigned {
  kId,
  kProfileId,
  kCreatedAt,
  kEngine,
  kFileCount,
  kTotalBytes,
  kFiles,
  kStorageDir,
  kNote,
  kKopiaSnapshotId,
  kKopiaRootOid,
  kRecordKeyCount
};
constexpr std::array<std::string_view, kRecordKeyCount> kRecordKeys = {
    "id",         "profile_id",        "created_at",    "engine",
    "file_count", "total_bytes",       "files",         "storage_dir",
    "note",       "kopia_snapshot_id", "kopia_root_oid"};
// kKopiaSnapshotId is 9, so this is 512 - 1 = 511: bits 0 to 8, from id to note. A required key
// added after that enumerator would not be enforced.
constexpr unsigned kRequiredRecordKeys = (1u << kKopiaSnapshotId) - 1;  // the first nine

// read_files uses the positions 0, 1 and 2 directly, so changing the order here means changing it
// there. All three keys are required.
constexpr std::array<std::string_view, 3> kFileKeys = {"relative_path", "size_bytes",
                                                       "modified_at"};

// Keys are compared as they stand in the text, without unescaping them first (an index holds
// millions of keys). Our names hold no quote or backslash, which is what makes the raw
// comparison exact; a key spelt with escapes counts as another key.
template <size_t N>
int key_index(const std::array<std::string_view, N>& keys, od::raw_json_string key) {
  // The position doubles as the bit number in the callers' duplicate check; -1 means the key is
  // not one of ours.
  for (size_t i = 0; i < N; ++i)
    if (key.unsafe_is_equal(keys[i])) return static_cast<int>(i);
  return -1;
}

// What one pass over an index keeps. Every pass checks the whole text the same way, whatever it
// keeps, so that each reading path gives the same error for the same file.
struct ReadPlan {
  // When false, SnapshotRecord::files stays empty, while file_count is still filled because it has
  // a field of its own.
  bool keep_files = true;
};

// Each record as it is read, with the text it was read from (from its "{" up to the next token).
using RecordSink = std::function<Result<void>(SnapshotRecord& record, std::string_view text)>;

// Walks the text once, front to back, and checks it as it goes. The first error ends the pass, and
// faults inside a record name it by its number, counted from 1. Values have to be taken in the
// order in which the parser reaches them, since it does not keep what it has passed.
class IndexReader {
 public:
  explicit IndexReader(ReadPlan plan = {}) : plan_(std::move(plan)) {}

  // Collects the records in text order; on an error the ones already read are dropped.
  Result<std::vector<SnapshotRecord>> read(simdjson::padded_string_view text) {
    std::vector<SnapshotRecord> records;
    HK_RETURN_IF_ERROR(read(text, [&](SnapshotRecord& record, std::string_view) -> Result<void> {
      records.push_back(std::move(record));
      return {};
    }));
    return records;
  }

  // Calls the sink after each accepted record, before the rest of the text has been checked. A
  // caller must therefore discard what its sink gathered when this returns an error.
  Result<void> read(simdjson::padded_string_view text, const RecordSink& sink) {
    od::parser parser;
    od::document doc;
    if (auto e = parser.iterate(text).get(doc)) return fail(simdjson::error_message(e));
    od::array array;
    if (auto e = doc.get_array().get(array)) {
      // A root of another type, such as an object, gets a message naming what was found; other
      // parse errors keep the parser's own text.
      od::json_type type;
      if (e == simdjson::INCORRECT_TYPE && !doc.type().get(type))
        return fail(fmt::format("索引內容需要 JSON 陣列，收到 {}", type_name(type)));
      return fail(simdjson::error_message(e));
    }
    size_t number = 0;
    for (auto element : array) {
      od::value value;
      if (auto e = element.get(value)) return fail(simdjson::error_message(e));
      record_number_ = ++number;
      // Taken before read_record, which moves the parser on past this value.
      const char* start = value.raw_json_token().data();
      SnapshotRecord record;
      HK_RETURN_IF_ERROR(read_record(value, record));
      // After the record the parser stands at the next token, the comma or the closing bracket, so
      // the span may end in white space, which does no harm when it is parsed again. If no
      // position can be had the span stays empty.
      const char* end = nullptr;
      std::string_view span;
      if (start != nullptr && !doc.current_location().get(end) && end > start)
        span = std::string_view(start, static_cast<size_t>(end - start));
      HK_RETURN_IF_ERROR(sink(record, span));
    }
    // Past the array the parser must stand at the end of the text.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      return fail(simdjson::error_message(simdjson::TRAILING_CONTENT));
    return {};
  }

 private:
  static std::string_view type_name(od::json_type type) {
    switch (type) {
      case od::json_type::array:
        return "array";
      case od::json_type::object:
        return "object";
      case od::json_type::number:
        return "number";
      case od::json_type::string:
        return "string";
      case od::json_type::boolean:
        return "boolean";
      case od::json_type::null:
        return "null";
    }
    return "value";
  }

  std::unexpected<std::string> fault(std::string_view detail) const {
    return fail(fmt::format("第 {} 筆快照紀錄：{}", record_number_, detail));
  }
  std::unexpected<std::string> fault(std::string_view key, simdjson::error_code e) const {
    // A wrong type and a number out of range share one message, for example a file_count written
    // as a string; other errors carry the parser's text.
    if (e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE)
      return fault(fmt::format("欄位 {} 的型別不正確", key));
    return fault(fmt::format("欄位 {}：{}", key, simdjson::error_message(e)));
  }

  // The parser's view points into its own buffers, so the text is copied to outlive it.
  Result<std::string> text(od::value& value, std::string_view key) {
    std::string_view text;
    if (auto e = value.get_string().get(text)) return fault(key, e);
    return std::string(text);
  }
  // Checks a text as `text` does, without copying it out of the parser. A string token without
  // a backslash has nothing to unescape (the parser has checked its bytes), so only its type
  // can be wrong; any other token takes the full path for the full reader's error.
  Result<void> check_text(od::value& value, std::string_view key) {
    std::string_view token = value.raw_json_token();
    if (!token.empty() && token.front() == '"' && token.find('\\') == std::string_view::npos)
      return {};
    std::string_view text;
    if (auto e = value.get_string().get(text)) return fault(key, e);
    return {};
  }
  // Takes unsigned 64-bit integers only; negative or fractional numbers are errors.
  Result<std::uint64_t> number(od::value& value, std::string_view key) {
    std::uint64_t number = 0;
    if (auto e = value.get_uint64().get(number)) return fault(key, e);
    return number;
  }
  Result<std::optional<std::string>> optional_text(od::value& value, std::string_view key) {
    // An explicit null and a missing key both end as an empty optional: null here, a missing key
    // because read_record does not require these fields.
    bool null = false;
    if (auto e = value.is_null().get(null)) return fault(key, e);
    if (null) return std::optional<std::string>();
    std::string found;
    HK_ASSIGN_OR_RETURN(found, text(value, key));
    return std::optional<std::string>(std::move(found));
  }

  // Accepts the keys in any order, each at most once. On an error the record may be partly filled
  // and must not be used.
  Result<void> read_record(od::value& value, SnapshotRecord& r) {
    od::object object;
    if (auto e = value.get_object().get(object)) return fault(simdjson::error_message(e));
    unsigned seen = 0;
    for (auto member : object) {
      od::field field;
      if (auto e = std::move(member).get(field)) return fault(simdjson::error_message(e));
      int index = key_index(kRecordKeys, field.key());
      // The value is skipped by the parser when the loop moves on. Since append_record writes
      // known keys only, an unknown key does not survive a rewrite.
      if (index < 0) continue;  // other keys are not ours to judge
      // A second "id" finds bit 0 already set and is refused, instead of quietly replacing the
      // first.
      if (seen & (1u << index)) return fault(fmt::format("欄位 {} 重複出現", kRecordKeys[index]));
      seen |= 1u << index;
      std::string_view name = kRecordKeys[index];
      od::value& v = field.value();
      switch (index) {
        case kId:
          HK_ASSIGN_OR_RETURN(r.id, text(v, name));
          break;
        case kProfileId:
          HK_ASSIGN_OR_RETURN(r.profile_id, text(v, name));
          break;
        case kCreatedAt:
          HK_ASSIGN_OR_RETURN(r.created_at, text(v, name));
          break;
        case kEngine:
          HK_ASSIGN_OR_RETURN(r.engine, text(v, name));
          break;
        case kFileCount:
          HK_ASSIGN_OR_RETURN(r.file_count, number(v, name));
          break;
        case kTotalBytes:
          HK_ASSIGN_OR_RETURN(r.total_bytes, number(v, name));
          break;
        case kFiles:
          // The choice is a template argument, so the loop over the entries does not test it again
          // for each file.
          if (plan_.keep_files)
            HK_RETURN_IF_ERROR(read_files<true>(v, r.files));
          else
            HK_RETURN_IF_ERROR(read_files<false>(v, r.files));
          break;
        case kStorageDir:
          HK_ASSIGN_OR_RETURN(r.storage_dir, text(v, name));
          break;
        case kNote:
          HK_ASSIGN_OR_RETURN(r.note, text(v, name));
          break;
        case kKopiaSnapshotId:
          HK_ASSIGN_OR_RETURN(r.kopia_snapshot_id, optional_text(v, name));
          break;
        case kKopiaRootOid:
          HK_ASSIGN_OR_RETURN(r.kopia_root_oid, optional_text(v, name));
          break;
      }
    }
    // Reports the first missing key in enum order: without "note", bit 8 is set in the required
    // mask but not in seen.
    for (unsigned i = 0; i < kRecordKeyCount; ++i)
      if ((kRequiredRecordKeys & (1u << i)) && !(seen & (1u << i)))
        return fault(fmt::format("缺少欄位 {}", kRecordKeys[i]));
    return {};
  }

  // Keep: the entries go into `files`; otherwise they are checked the same way and dropped.
  template <bool Keep>
  Result<void> read_files(od::value& value, std::vector<SnapshotFileEntry>& files) {
    // Both variants go through the same key, duplicate and completeness checks and differ only in
    // whether the values are copied.
    od::array array;
    if (auto e = value.get_array().get(array)) return fault("files", e);
    for (auto element : array) {
      od::object object;
      if (auto e = element.get_object().get(object)) return fault("files", e);
      SnapshotFileEntry entry;
      unsigned seen = 0;
      for (auto member : object) {
        od::field field;
        if (auto e = std::move(member).get(field)) return fault("files", e);
        int index = key_index(kFileKeys, field.key());
        if (index < 0) continue;
        std::string_view name = kFileKeys[index];
        if (seen & (1u << index)) return fault(fmt::format("欄位 files.{} 重複出現", name));
        seen |= 1u << index;
        od::value& v = field.value();
        // The dropping variant avoids building two strings per file, which is what keeps a summary
        // of a long index cheap.
        if constexpr (Keep) {
          if (index == 0) HK_ASSIGN_OR_RETURN(entry.relative_path, text(v, "files.relative_path"));
          if (index == 1) HK_ASSIGN_OR_RETURN(entry.size_bytes, number(v, "files.size_bytes"));
          if (index == 2) HK_ASSIGN_OR_RETURN(entry.modified_at, text(v, "files.modified_at"));
        } else {
          if (index == 0) HK_RETURN_IF_ERROR(check_text(v, "files.relative_path"));
          if (index == 1) HK_RETURN_IF_ERROR(number(v, "files.size_bytes"));
          if (index == 2) HK_RETURN_IF_ERROR(check_text(v, "files.modified_at"));
        }
      }
      // Here, unlike in a record, no key may be left out.
      for (unsigned i = 0; i < kFileKeys.size(); ++i)
        if (!(seen & (1u << i))) return fault(fmt::format("缺少欄位 files.{}", kFileKeys[i]));
      if constexpr (Keep) files.push_back(std::move(entry));
    }
    return {};
  }

  ReadPlan plan_;
  // Set by read before each record, so fault can name it without its being passed down.
  size_t record_number_ = 0;
};

// Reads a whole file into a buffer with the parser's padding already behind the text, so the
// text is never copied once more. Room for one more chunk than the file holds lets the read
// that sees the end fit without growing the buffer.
std::expected<std::string, std::error_code> read_padded(const fs::path& path) {
  constexpr size_t kChunk = 1 << 16;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  struct stat info;
  // The size is just a hint for the first reservation; if it is unknown or the file grows
  // meanwhile, the loop below enlarges the buffer.
  size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? size_t(info.st_size) : 0;
  // For a file of 100,000 bytes this reserves 165,536 plus the padding. The first read can take it
  // all, and 65,536 bytes of room remain for the read that returns 0, so the growth test below
  // stays false.
  text.reserve(expected + kChunk + simdjson::SIMDJSON_PADDING);
  while (true) {
    if (text.capacity() - text.size() < kChunk + simdjson::SIMDJSON_PADDING)
      text.reserve(text.capacity() * 2 + kChunk + simdjson::SIMDJSON_PADDING);
    size_t old_size = text.size();
    // The padding is left out of the room, so a read never fills it.
    size_t room = text.capacity() - old_size - simdjson::SIMDJSON_PADDING;
    text.resize(old_size + room);
    ssize_t n = ::read(fd, text.data() + old_size, room);
    // Saved at once, because the calls that follow may change errno.
    int error = errno;
    // Cuts the text back to what was really read; a failed read counts as 0 bytes, so a retry
    // after EINTR continues at the same place. Shrinking leaves the capacity, and with it the
    // padding, in place.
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

// Copies the text to add the padding. The records keep the order of the text; sorting is left to
// read_sorted.
Result<std::vector<SnapshotRecord>> snapshot_index_from_text(std::string_view text) {
  simdjson::padded_string padded(text);
  return IndexReader().read(padded);
}

// ---------------------------------------------------------------------------------------------

fs::path snapshots_dir(const fs::path& data_dir, std::string_view profile_id) {
  // Joins the id without checking it, so callers that touch the disk check it first, with
  // check_profile_id in this file.
  return data_dir / "snapshots" / std::string(profile_id);
}

fs::path snapshot_index_path(const fs::path& data_dir, std::string_view profile_id) {
  return snapshots_dir(data_dir, profile_id) / "index.json";
}

Result<void> check_profile_id(std::string_view profile_id) {
  // The id is used as a folder name; one with separators or ".." would lead outside the snapshots
  // folder.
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
  // Having no index is normal for a profile without versions, so it is not an error; failing to
  // read a file that is there is one.
  if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
  auto text = read_padded(path);
  if (!text) return fail("讀取快照索引失敗：" + text.error().message());
  return std::optional<std::string>(std::move(*text));
}

simdjson::padded_string_view padded_view(const std::string& text) {
  // The parser may read beyond the end of the text, so the string must have been reserved with
  // SIMDJSON_PADDING to spare, as read_padded and reread_record do. The view borrows the string,
  // which has to outlive the parse.
  return simdjson::padded_string_view(text.data(), text.size(), text.capacity());
}

using Span = std::pair<size_t, size_t>;  // offset and length of a record's text

// Reads every record as `plan` says and sorts them oldest first; `spans` (when given) gets
// where each sorted record stands in `text`.
Result<std::vector<SnapshotRecord>> read_sorted(const std::string& text, ReadPlan plan,
                                                std::vector<Span>* spans = nullptr) {
  std::vector<SnapshotRecord> records;
  std::vector<Span> found;
  auto read = IndexReader(plan).read(
      padded_view(text), [&](SnapshotRecord& record, std::string_view span) -> Result<void> {
        records.push_back(std::move(record));
        // Offsets are kept instead of pointers, so they stay valid when load_snapshot_index moves
        // the text. An empty span becomes offset 0 and length 0, which reread_record later reports
        // as an error.
        if (spans != nullptr)
          found.emplace_back(span.empty() ? 0 : static_cast<size_t>(span.data() - text.data()),
                             span.size());
        return {};
      });
  if (!read) return fail("解析快照索引失敗：" + read.error());
  // Positions are sorted instead of the records, so that the spans can follow the same order. If
  // the text holds the times 3, 1, 2, order becomes 1, 2, 0.
  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Times are compared as text, which matches their real order only while they share one format
  // and offset. The stable sort leaves versions with equal times in text order.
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
  // The two extra bytes are the brackets, which turn the record into an array of one that the
  // ordinary reader accepts. Errors from here therefore always speak of record 1.
  one.reserve(span.second + 2 + simdjson::SIMDJSON_PADDING);
  one += '[';
  one.append(text, span.first, span.second);
  one += ']';
  auto records = IndexReader().read(padded_view(one));
  if (!records) return fail("解析快照索引失敗：" + records.error());
  // An empty span gives "[]" and so no record at all; this stops front() from being used on an
  // empty vector.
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
  // The empty plan means the default, which keeps the file lists.
  return read_sorted(*text, {});
}

Result<std::vector<SnapshotRecord>> list_snapshot_summaries(const fs::path& data_dir,
                                                            std::string_view profile_id) {
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  if (!text) return std::vector<SnapshotRecord>();
  // The whole text is still read and checked, so a broken file entry fails here just as in
  // list_snapshots. The results must not be saved back with save_snapshot_index: their file lists
  // are empty and would be written that way.
  return read_sorted(*text, {.keep_files = false});
}

Result<std::optional<SnapshotRecord>> newest_snapshot(const fs::path& data_dir,
                                                      std::string_view profile_id) {
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  if (!text) return std::optional<SnapshotRecord>();
  std::vector<Span> spans;
  std::vector<SnapshotRecord> versions;
  // The first pass finds the newest version without keeping any file list; only that version is
  // then read again in full. The order is oldest first, so it is the last span.
  HK_ASSIGN_OR_RETURN(versions, read_sorted(*text, {.keep_files = false}, &spans));
  if (versions.empty()) return std::optional<SnapshotRecord>();
  SnapshotRecord newest;
  HK_ASSIGN_OR_RETURN(newest, reread_record(*text, spans.back()));
  return std::optional<SnapshotRecord>(std::move(newest));
}

// Gives versions without files, plus what rewrite_snapshot_index needs to write the files back.
// Both calls belong under one lock_snapshot_index; a change made by another writer between them
// would otherwise be lost.
Result<LoadedSnapshotIndex> load_snapshot_index(const fs::path& data_dir,
                                                std::string_view profile_id) {
  LoadedSnapshotIndex loaded;
  std::optional<std::string> text;
  HK_ASSIGN_OR_RETURN(text, read_index_text(data_dir, profile_id));
  // With no index yet the result is empty, and a rewrite with an appended record then creates the
  // file.
  if (!text) return loaded;
  // The spans are computed before the text is moved in; versions and spans_ share the same
  // positions.
  HK_ASSIGN_OR_RETURN(loaded.versions, read_sorted(*text, {.keep_files = false}, &loaded.spans_));
  loaded.text_ = std::move(*text);
  return loaded;
}

// Replaces the index with exactly these records, so they must carry their file lists. It takes no
// lock itself.
Result<void> save_snapshot_index(const fs::path& data_dir, std::string_view profile_id,
                                 const std::vector<SnapshotRecord>& records) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path folder = snapshots_dir(data_dir, profile_id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("建立快照索引目錄失敗：" + error.message());
  std::string text;
  // Building the text can throw, for instance when memory runs out; it becomes an error text like
  // the other failures, and the index has not been touched yet.
  try {
    text = snapshot_index_to_text(records);
  } catch (const std::exception& e) {
    return fail(std::string("序列化快照索引失敗：") + e.what());
  }
  if (auto written = write_file_atomically(folder / "index.json", text))
    return fail("寫入快照索引失敗：" + written.message());
  return {};
}

// Writes the kept versions, then the appended one, without holding more than one kept file list at
// a time. Dropping counts from the oldest, because the spans are sorted.
Result<void> rewrite_snapshot_index(const fs::path& data_dir, std::string_view profile_id,
                                    const LoadedSnapshotIndex& loaded, size_t drop_oldest,
                                    const SnapshotRecord* appended) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  // Asking to drop more than there are means dropping all; unclamped, the subtraction below would
  // wrap around.
  drop_oldest = std::min(drop_oldest, loaded.spans_.size());
  // Needed beforehand because the last record takes no comma. With 18 versions, 3 dropped and none
  // appended it is 15, and the fifteenth put ends with a bare line break.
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
      // The writer is also the sink, so a long file list leaves in pieces of about a megabyte; the
      // write below sends the remainder and clears the buffer for the next record.
      append_record(out, record, &writer);
      out += ++written < total ? ",\n" : "\n";
      writer.write(out);
      out.clear();
    };
    for (size_t i = drop_oldest; i < loaded.spans_.size(); ++i) {
      SnapshotRecord record;
      // A record that cannot be read again leaves the function before commit, so the rewrite is
      // abandoned as a whole.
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

// ---------------------------------------------------------------------------------------------

namespace {

// One mutex per (data directory, profile), created on first use and kept for the life of the
// process (there are few profiles; never freeing them keeps every reference valid).
std::unique_lock<std::mutex> lock_in_process(const fs::path& data_dir, std::string_view id) {
  // The outer mutex guards just the map. The unique_ptr gives each profile's mutex an address that
  // stays put while the map grows.
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by mutex
  };
  static Registry* registry = new Registry;  // never destroyed: threads may outlive exit()
  std::error_code error;
  // Relative and absolute spellings of one directory, such as data and ./data, must end in the
  // same key, or two threads would lock different mutexes. Links are not resolved.
  fs::path absolute = fs::absolute(data_dir, error);
  std::string key = (error ? data_dir : absolute).lexically_normal().string();
  // A zero byte cannot occur in a path, so directory and id cannot run together: "/a" with "bc"
  // and "/ab" with "c" stay distinct.
  key += '\0';
  key += id;
  std::mutex* profile_mutex;
  {
    // Released before waiting for the profile's mutex, so a long cycle on one profile does not
    // hold up the others.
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

// The moved-from lock gets -1, so the descriptor is closed once only.
SnapshotIndexLock::SnapshotIndexLock(SnapshotIndexLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

// The body runs before the members are destroyed, so the file lock is let go first and the
// in-process mutex after it, the reverse of the order in which they were taken.
SnapshotIndexLock::~SnapshotIndexLock() {
  // Closing the only descriptor of the lock file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

// Waits without a time limit for other threads and then for other processes. A thread that already
// holds this profile's lock must not call it again: the mutex is not recursive. Early returns
// release the mutex through its unique_lock.
Result<SnapshotIndexLock> lock_snapshot_index(const fs::path& data_dir,
                                              std::string_view profile_id) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  fs::path folder = snapshots_dir(data_dir, profile_id);
  std::error_code error;
  // The lock file lives in the profile's folder, so the folder has to exist first; locking a
  // profile without versions therefore creates it.
  fs::create_directories(folder, error);
  if (error) return fail("建立快照索引目錄失敗：" + error.message());
  std::unique_lock in_process = lock_in_process(data_dir, profile_id);
  fs::path lock_file = folder / "index.lock";
  // A file of its own, so the lock does not depend on how index.json is written. O_CLOEXEC matters
  // because programs may be started while the lock is held: an inherited descriptor would keep the
  // flock alive until that program ended.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail("鎖定快照索引失敗：" + std::error_code(errno, std::generic_category()).message());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // errno is read before close, which could overwrite it.
    std::error_code failed(errno, std::generic_category());
    ::close(fd);
    return fail("鎖定快照索引失敗：" + failed.message());
  }
  return SnapshotIndexLock(std::move(in_process), fd);
}

// Records the time and number of versions in the profile and then saves the list. An unknown
// profile changes nothing, though the save still runs. Call it without holding the index lock,
// which it takes itself.
void update_profile_after_snapshot(AppState& state, std::string_view profile_id,
                                   std::string_view time) {
  state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    BackupProfile* profile = find_profile(profiles, profile_id);
    if (profile == nullptr) return;
    profile->last_snapshot_at = std::string(time);
    // Taken inside the access to the profile list, which fixes the order: profiles first, index
    // second. Code that holds the index lock must not go on to ask for the profiles.
    auto cycle = lock_snapshot_index(state.data_dir, profile_id);  // a count between cycles
    auto versions = list_snapshot_summaries(state.data_dir, profile_id);
    // Counting the index corrects a stale number, for example after old versions were dropped. If
    // the index cannot be read, the previous count plus the new version serves instead.
    profile->snapshot_count = versions ? versions->size() : profile->snapshot_count + 1;
  });
  (void)save_profiles_to_disk(state);
}

Result<std::vector<SnapshotRecord>> list_snapshots_command(AppState& state,
                                                           const std::string& profile_id) {
  // The id is not looked up among the profiles: a well-formed but unknown one gives an empty list,
  // not an error.
  return list_snapshots(state.data_dir, profile_id);
}

}  // namespace hk
