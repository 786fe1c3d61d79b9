// Reading an index text straight into records.
#include <array>
#include <functional>

#include <fmt/format.h>
#include <simdjson.h>

#include "versions/index_format.h"

namespace hk {

namespace od = simdjson::ondemand;
using index_format::ReadPlan;
using index_format::RecordSink;

// ---------------------------------------------------------------------------------------------
// Reading, straight from the text into records: the on-demand parser never builds a document,
// so an index costs little more memory than its text and its records.

namespace {

// Walks an index text once, front to back, and hands each array element to a sink as a
// SnapshotRecord. The entry points at the end each build their own IndexReader, whose read calls
// read_record per element, and that calls read_files for the nested list. The on-demand parser has
// a single cursor, so values are taken in the order the text gives them, whatever order the keys
// have. The first failing step, or a sink that returns an error, ends the pass; records already
// handed over stay with the sink.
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
// The position of a name is its RecordKey value and its bit in read_record's `seen` mask, so both
// lists must keep the same order: "files" stands at 6, which is kFiles.
constexpr std::array<std::string_view, kRecordKeyCount> kRecordKeys = {
    "id",         "profile_id",        "created_at",    "engine",
    "file_count", "total_bytes",       "files",         "storage_dir",
    "note",       "kopia_snapshot_id", "kopia_root_oid"};
// kKopiaSnapshotId is 9, so this is (1 << 9) - 1 = 0x1FF, bits 0 (kId) to 8 (kNote). A new
// required key has to go before kKopiaSnapshotId, an optional one from there on.
constexpr unsigned kRequiredRecordKeys = (1u << kKopiaSnapshotId) - 1;  // the first nine

// The first three are required; path_bytes is there only for a path that is not UTF-8.
constexpr std::array<std::string_view, 4> kFileKeys = {"relative_path", "size_bytes", "modified_at",
                                                       "path_bytes"};
constexpr unsigned kRequiredFileKeys = 0b111;

// Keys are compared as they stand in the text, without unescaping them first (an index holds
// millions of keys). Our names hold no quote or backslash, which is what makes the raw
// comparison exact; a key spelt with escapes counts as another key.
template <size_t N>
int key_index(const std::array<std::string_view, N>& keys, od::raw_json_string key) {
  for (size_t i = 0; i < N; ++i)
    if (key.unsafe_is_equal(keys[i])) return static_cast<int>(i);
  return -1;
}

class IndexReader {
 public:
  explicit IndexReader(ReadPlan plan = {}) : plan_(std::move(plan)) {}

  Result<std::vector<SnapshotRecord>> read(simdjson::padded_string_view text) {
    std::vector<SnapshotRecord> records;
    // Runs the sink overload and gathers what it delivers. On a fault the records gathered so far
    // are dropped and the caller gets only the error.
    HK_RETURN_IF_ERROR(read(text, [&](SnapshotRecord& record, std::string_view) -> Result<void> {
      records.push_back(std::move(record));
      return {};
    }));
    return records;
  }

  Result<void> read(simdjson::padded_string_view text, const RecordSink& sink) {
    od::parser parser;
    od::document doc;
    // Indexes the whole text and checks its UTF-8 before any record is read, so an empty text or
    // bad encoding fails here without a record number.
    if (auto e = parser.iterate(text).get(doc)) return fail(simdjson::error_message(e));
    od::array array;
    if (auto e = doc.get_array().get(array)) {
      od::json_type type;
      // `!...get(type)` is true on success, so the friendlier message is used only when the root's
      // type can be told: a root of {} is reported as "object".
      if (e == simdjson::INCORRECT_TYPE && !doc.type().get(type))
        return fail(fmt::format("索引內容需要 JSON 陣列，收到 {}", type_name(type)));
      return fail(simdjson::error_message(e));
    }
    size_t number = 0;
    for (auto element : array) {
      od::value value;
      if (auto e = element.get(value)) return fail(simdjson::error_message(e));
      // Counted from 1 and set before the record is read, so a fault in the third element names
      // record 3.
      record_number_ = ++number;
      // Must be taken before read_record, which moves the cursor past the value.
      const char* start = value.raw_json_token().data();
      SnapshotRecord record;
      HK_RETURN_IF_ERROR(read_record(value, record));
      const char* end = nullptr;
      std::string_view span;
      // The cursor now stands on the token after the record. A record directly followed by a comma
      // ends at its "}", while the last one also takes in the white space before "]". Both
      // pointers lie in the caller's text, so a sink can subtract its start to get an offset.
      // Without a usable range the span stays empty.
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
    // Both codes mean that the value does not fit the field, so they share one message: a
    // size_bytes of -1 and one written as "12" read alike.
    if (e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE)
      return fault(fmt::format("欄位 {} 的型別不正確", key));
    return fault(fmt::format("欄位 {}：{}", key, simdjson::error_message(e)));
  }

  Result<std::string> text(od::value& value, std::string_view key) {
    std::string_view text;
    // get_string unescapes into the parser's own buffer, which does not outlive the pass, hence
    // the copy returned below.
    if (auto e = value.get_string().get(text)) return fault(key, e);
    return std::string(text);
  }
  // Checks a text as `text` does, without copying it out of the parser. A string token without
  // a backslash has nothing to unescape (the parser has checked its bytes), so only its type
  // can be wrong; any other token takes the full path for the full reader's error.
  Result<void> check_text(od::value& value, std::string_view key) {
    std::string_view token = value.raw_json_token();
    // Returning here leaves the value unread, which the field loop allows: it skips an unread
    // value when it advances. A number or null has no leading quote and falls through to
    // get_string, which reports the type.
    if (!token.empty() && token.front() == '"' && token.find('\\') == std::string_view::npos)
      return {};
    std::string_view text;
    if (auto e = value.get_string().get(text)) return fault(key, e);
    return {};
  }
  Result<std::uint64_t> number(od::value& value, std::string_view key) {
    std::uint64_t number = 0;
    if (auto e = value.get_uint64().get(number)) return fault(key, e);
    return number;
  }
  Result<std::optional<std::string>> optional_text(od::value& value, std::string_view key) {
    bool null = false;
    // is_null leaves a value that is not null unread, so `text` can still take it. Null gives the
    // same empty optional as a missing key, while "" gives a present, empty string.
    if (auto e = value.is_null().get(null)) return fault(key, e);
    if (null) return std::optional<std::string>();
    std::string found;
    HK_ASSIGN_OR_RETURN(found, text(value, key));
    return std::optional<std::string>(std::move(found));
  }

  Result<void> read_record(od::value& value, SnapshotRecord& r) {
    od::object object;
    if (auto e = value.get_object().get(object)) return fault(simdjson::error_message(e));
    // One bit per known key met so far: after "id" and "engine" it is 0b1001. It serves both the
    // duplicate check and the check for missing keys.
    unsigned seen = 0;
    for (auto member : object) {
      od::field field;
      if (auto e = std::move(member).get(field)) return fault(simdjson::error_message(e));
      int index = key_index(kRecordKeys, field.key());
      if (index < 0) continue;  // other keys are not ours to judge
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
          // Without keep_files, r.files stays empty but the list is still walked, so its faults
          // surface. file_count is unaffected, as it comes from its own field.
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
    // Absence is known only after the last field. The lowest missing bit is reported: with engine
    // and note both absent, the message names engine.
    for (unsigned i = 0; i < kRecordKeyCount; ++i)
      if ((kRequiredRecordKeys & (1u << i)) && !(seen & (1u << i)))
        return fault(fmt::format("缺少欄位 {}", kRecordKeys[i]));
    return {};
  }

  // Keep: the entries go into `files`; otherwise they are checked the same way and dropped.
  template <bool Keep>
  Result<void> read_files(od::value& value, std::vector<SnapshotFileEntry>& files) {
    od::array array;
    if (auto e = value.get_array().get(array)) return fault("files", e);
    for (auto element : array) {
      od::object object;
      if (auto e = element.get_object().get(object)) return fault("files", e);
      // Fresh for each element, so nothing carries over from the previous file.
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
        if constexpr (Keep) {
          // The indexes follow kFileKeys, and at most one of these lines applies to a field. The
          // "files." prefix tells a fault here from one in the record's own keys.
          if (index == 0) HK_ASSIGN_OR_RETURN(entry.relative_path, text(v, "files.relative_path"));
          if (index == 1) HK_ASSIGN_OR_RETURN(entry.size_bytes, number(v, "files.size_bytes"));
          if (index == 2) HK_ASSIGN_OR_RETURN(entry.modified_at, text(v, "files.modified_at"));
          if (index == 3) HK_ASSIGN_OR_RETURN(entry.path_bytes, text(v, "files.path_bytes"));
        } else {
          // These lines must name the same keys and refuse the same values as the branch above, or
          // the two plans would disagree about one file.
          if (index == 0) HK_RETURN_IF_ERROR(check_text(v, "files.relative_path"));
          if (index == 1) HK_RETURN_IF_ERROR(number(v, "files.size_bytes"));
          if (index == 2) HK_RETURN_IF_ERROR(check_text(v, "files.modified_at"));
          if (index == 3) HK_RETURN_IF_ERROR(check_text(v, "files.path_bytes"));
        }
      }
      // A `seen` of 0b101 lacks bit 1, so size_bytes is reported. Bit 3, path_bytes, is outside
      // the mask and may be absent.
      for (unsigned i = 0; i < kFileKeys.size(); ++i)
        if ((kRequiredFileKeys & (1u << i)) && !(seen & (1u << i)))
          return fault(fmt::format("缺少欄位 files.{}", kFileKeys[i]));
      if constexpr (Keep) files.push_back(std::move(entry));
    }
    return {};
  }

  ReadPlan plan_;
  // Kept as a member so that `fault` can name the record from any depth without it being passed
  // down.
  size_t record_number_ = 0;
};
}  // namespace

namespace index_format {

Result<void> read_records(simdjson::padded_string_view text, ReadPlan plan,
                          const RecordSink& sink) {
  return IndexReader(plan).read(text, sink);
}

// The default plan keeps the files, so the records come back complete and in file order.
Result<std::vector<SnapshotRecord>> read_records(simdjson::padded_string_view text) {
  return IndexReader().read(text);
}

}  // namespace index_format

Result<std::vector<SnapshotRecord>> snapshot_index_from_text(std::string_view text) {
  // Copies the text to put the parser's padding behind it, so the caller's view needs none. The
  // records own their strings, so this copy can go when the function returns.
  simdjson::padded_string padded(text);
  return IndexReader().read(padded);
}

}  // namespace hk
