/*
 * Turns the engine's text answers into version records: one run lists the snapshots as JSON, then
 * one run per snapshot lists its tree, whose lines become file entries. Roots are filtered while
 * the list is read, before one goes back to the engine as an argument. The parsers differ in
 * strictness: the snapshot list passes over an element it cannot use, while a tree listing fails
 * as a whole on one bad line.
 */
#include "engine/kopia/repository_listing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "engine/kopia/kopia_engine.h"
#include "support/json.h"
#include "support/text.h"
#include "support/time.h"

namespace hk {

namespace {

// The engine pads object ids to this width in a long listing; the name starts after it.
constexpr std::size_t kObjectIdColumn = 34;

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !is_unsigned_integer(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool all_digits(std::string_view text) {
  // Empty text is refused because all_of would accept it. The cast matters because isdigit is
  // undefined for a negative char, which a byte above 127 is where char is signed.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// "YYYY-MM-DD" or "HH:MM:SS": digits with `separator` at positions 4 and 7 or 2 and 5.
bool has_form(std::string_view text, char separator, std::size_t first, std::size_t second) {
  // The length is left to the caller, which checks for 10 or 8 first; an empty text would pass
  // this loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool is_separator = i == first || i == second;
    if (is_separator ? text[i] != separator
                     : std::isdigit(static_cast<unsigned char>(text[i])) == 0)
      return false;
  }
  return true;
}

// Reads the word starting at `at` up to the next space; moves `at` past it.
std::string_view take_word(std::string_view line, std::size_t& at) {
  std::size_t end = line.find(' ', at);
  if (end == std::string_view::npos) end = line.size();
  std::string_view word = line.substr(at, end - at);
  // `at` stops on the space, not after it, so two spaces in a row make the next word empty and the
  // field checks refuse it.
  at = end;
  return word;
}

bool skip_one_space(std::string_view line, std::size_t& at) {
  if (at >= line.size() || line[at] != ' ') return false;
  ++at;
  return true;
}

enum class EntryKind { file, folder, other, not_a_mode };

// The mode as the engine prints it: type letters, then nine permission letters. Set-id and
// sticky letters ("u", "g", "t") may stand before the permissions of a plain file.
EntryKind kind_of(std::string_view mode) {
  // Ten is one type letter and nine permissions, so `type` is never empty below and the all_of
  // test cannot pass on nothing. "urwxr-xr-x" splits into "u" and "rwxr-xr-x".
  if (mode.size() < 10) return EntryKind::not_a_mode;
  std::string_view type = mode.substr(0, mode.size() - 9);
  std::string_view permissions = mode.substr(mode.size() - 9);
  if (type.find_first_not_of("dalTLDpSugct?-") != std::string_view::npos ||
      permissions.find_first_not_of("rwx-") != std::string_view::npos)
    return EntryKind::not_a_mode;
  if (type.find('d') != std::string_view::npos) return EntryKind::folder;
  if (type == "-") return EntryKind::file;
  if (std::all_of(type.begin(), type.end(),
                  [](char c) { return c == 'u' || c == 'g' || c == 't'; }))
    return EntryKind::file;
  return EntryKind::other;
}

// Checks component by component, so "a//b" and a leading "/" fail on their empty part. A trailing
// "/" would fail too, which is why the caller strips it from folder names first.
bool is_safe_relative(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_single_path_component(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Reads the fields from left to right with `at` as the cursor. An empty optional means a line that
// holds no file, while an error ends the whole listing. Entries of other kinds return right after
// the mode, with the rest of their line unread; a folder is dropped only after its name has been
// checked.
Result<std::optional<SnapshotFileEntry>> parse_listing_line(std::string_view line) {
  auto bad = [&] { return fail(fmt::format("無法解讀的清單行：{}", lossy_utf8(line))); };
  std::size_t at = 0;
  std::string_view mode = take_word(line, at);
  EntryKind kind = kind_of(mode);
  if (kind == EntryKind::not_a_mode) return bad();
  // Links, devices and the like: a backup's file list holds none of them either.
  if (kind == EntryKind::other) return std::optional<SnapshotFileEntry>();
  while (at < line.size() && line[at] == ' ') ++at;
  std::string_view size = take_word(line, at);
  // UINT64_MAX has 20 digits, so longer numbers stop here and a 20-digit one is settled by the
  // overflow test below.
  if (!all_digits(size) || size.size() > 20 || !skip_one_space(line, at)) return bad();
  std::string_view date = take_word(line, at);
  if (date.size() != 10 || !has_form(date, '-', 4, 7) || !skip_one_space(line, at)) return bad();
  std::string_view time = take_word(line, at);
  if (time.size() != 8 || !has_form(time, ':', 2, 5) || !skip_one_space(line, at)) return bad();
  std::string_view zone = take_word(line, at);
  if (zone.empty() || !skip_one_space(line, at)) return bad();
  std::size_t object_start = at;
  std::string_view object = take_word(line, at);
  if (object.empty()) return bad();
  // The name is found by column, not as the next word, so that its own leading spaces survive. A
  // 32-character id is padded to 34 and puts the name 35 after object_start; a 40-character id
  // overruns the column and puts it 41 after.
  std::size_t name_start = object_start + std::max(object.size(), kObjectIdColumn) + 1;
  if (name_start >= line.size()) return bad();
  for (std::size_t i = at; i < name_start; ++i)
    if (line[i] != ' ') return bad();
  std::string_view name = line.substr(name_start);
  if (kind == EntryKind::folder) {
    if (!name.ends_with('/')) return bad();
    name.remove_suffix(1);
  }
  if (!is_safe_relative(name))
    return fail(fmt::format("備份倉庫中的路徑不安全：{}", lossy_utf8(name)));
  if (kind == EntryKind::folder) return std::optional<SnapshotFileEntry>();
  std::uint64_t bytes = 0;
  for (char c : size) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether bytes * 10 + digit would exceed UINT64_MAX. For
    // 18446744073709551616 the last step compares 1844674407370955161 with (UINT64_MAX - 6) / 10 =
    // 1844674407370955160 and refuses; with a last digit of 5 the bound is 1844674407370955161 and
    // the size is taken.
    if (bytes > (UINT64_MAX - digit) / 10) return bad();
    bytes = bytes * 10 + digit;
  }
  return std::optional<SnapshotFileEntry>(SnapshotFileEntry{
      .relative_path = lossy_utf8(name),
      .size_bytes = bytes,
      .modified_at = fmt::format("{} {}", date, time),
      .path_bytes = path_bytes_for(name),
  });
}

// Within what the clock can hold (about 1678 to 2262), so that the conversion cannot overflow.
bool clock_can_hold(const ParsedTime& parsed) {
  // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so 9.0e9 on either side of 1970
  // leaves room for the subsecond part that instant_of adds.
  constexpr std::int64_t kLimit = 9'000'000'000;
  std::int64_t seconds = parsed.seconds.time_since_epoch().count();
  return seconds > -kLimit && seconds < kLimit;
}

Clock::time_point instant_of(const ParsedTime& parsed) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      parsed.seconds.time_since_epoch() + parsed.subsecond));
}

}  // namespace

Result<std::vector<KopiaListedSnapshot>> parse_snapshot_list(std::string_view out) {
  Json doc;
  HK_ASSIGN_OR_RETURN(doc, parse_json_strict(trim(out)));
  if (!doc.is_array()) return fail("Kopia 快照清單不是陣列");
  std::vector<KopiaListedSnapshot> listed;
  for (const Json& item : doc) {
    auto id = string_member(item, "id");
    auto start = string_member(item, "startTime");
    const Json* root =
        item.is_object() && item.contains("rootEntry") ? &item["rootEntry"] : nullptr;
    auto object = root ? string_member(*root, "obj") : std::nullopt;
    std::optional<ParsedTime> parsed = start ? parse_rfc3339(*start) : std::nullopt;
    // An id or root beginning with "-" could be taken for an option on a command line. The tests
    // on `parsed` are also what lets read_kopia_repository_versions parse the same start time
    // again and dereference the result unchecked.
    if (!id || id->empty() || id->starts_with('-') || !parsed || !clock_can_hold(*parsed) ||
        !object || object->empty() || object->starts_with('-'))
      continue;
    KopiaListedSnapshot snapshot{.id = *id, .start_time = *start, .root_object = *object};
    const Json* summary = root->contains("summ") ? &(*root)["summ"] : nullptr;
    const Json* stats = item.contains("stats") ? &item["stats"] : nullptr;
    // The root's summary comes first and the snapshot's stats fill the gaps, for files and bytes
    // separately. A reported 0 is a value and stops the fallback.
    snapshot.files = summary ? unsigned_member(*summary, "files") : std::nullopt;
    if (!snapshot.files && stats) snapshot.files = unsigned_member(*stats, "fileCount");
    snapshot.bytes = summary ? unsigned_member(*summary, "size") : std::nullopt;
    if (!snapshot.bytes && stats) snapshot.bytes = unsigned_member(*stats, "totalSize");
    listed.push_back(std::move(snapshot));
  }
  return listed;
}

Result<std::vector<SnapshotFileEntry>> parse_tree_listing(std::string_view out) {
  std::vector<SnapshotFileEntry> files;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    // After a last line without a line feed this is one past out.size(), which the loop condition
    // catches.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<SnapshotFileEntry> entry;
    HK_ASSIGN_OR_RETURN(entry, parse_listing_line(line));
    if (entry) files.push_back(std::move(*entry));
  }
  // Shown paths first, as a backup's scan orders its list; names that read alike then by their
  // real bytes, which tell them apart.
  std::sort(files.begin(), files.end(), [](const SnapshotFileEntry& a, const SnapshotFileEntry& b) {
    if (a.relative_path != b.relative_path) return a.relative_path < b.relative_path;
    return raw_relative_path(a) < raw_relative_path(b);
  });
  // unique drops only neighbours, and the sort has put equal raw paths side by side. Comparing
  // relative_path instead would lose one of two files whose names merely read alike.
  files.erase(std::unique(files.begin(), files.end(),
                          [](const SnapshotFileEntry& a, const SnapshotFileEntry& b) {
                            return raw_relative_path(a) == raw_relative_path(b);
                          }),
              files.end());
  return files;
}

Command kopia_snapshot_list_cmd(const EngineProfile& profile) {
  Command command = kopia_cmd(profile.kopia, profile.data_dir, profile.password);
  command.arg("snapshot").arg("list").arg("--json").arg("--all");
  command.arg("--config-file").arg(profile.config.string());
  return command.streams(Stdio::capture, Stdio::capture);
}

Command kopia_list_tree_cmd(const EngineProfile& profile, std::string_view root_object) {
  Command command = kopia_cmd(profile.kopia, profile.data_dir, profile.password);
  // The root stands as a plain argument, so it must not begin with "-"; parse_snapshot_list lets
  // no such object through.
  command.arg("ls").arg("--long").arg("--recursive").arg(std::string(root_object));
  command.arg("--config-file").arg(profile.config.string());
  return command.streams(Stdio::capture, Stdio::capture);
}

Result<std::vector<SnapshotRecord>> read_kopia_repository_versions(const EngineProfile& profile,
                                                                   std::string_view profile_id,
                                                                   std::string_view location,
                                                                   std::size_t& unlisted) {
  unlisted = 0;
  auto engine_error = [](std::string_view what, const Output& output) {
    std::string detail = lossy_utf8(trim(output.err));
    return fail(fmt::format("{}：{}", what, detail.empty() ? std::string("未知錯誤") : detail));
  };
  auto listed_run = run_command(kopia_snapshot_list_cmd(profile));
  if (!listed_run)
    return fail(fmt::format("執行 Kopia 快照清單失敗：{}", listed_run.error().message()));
  if (!listed_run->success()) return engine_error("Kopia 快照清單錯誤", *listed_run);
  std::vector<KopiaListedSnapshot> listed;
  HK_ASSIGN_OR_RETURN(listed, parse_snapshot_list(listed_run->out));

  std::vector<SnapshotRecord> records;
  for (const KopiaListedSnapshot& snapshot : listed) {
    Clock::time_point start = instant_of(*parse_rfc3339(snapshot.start_time));
    // The id is built from the local start time down to the millisecond: 09:06:05.25 on 2026-12-20
    // gives snap-20261220-090605-250.
    SnapshotRecord record{
        .id = fmt::format("snap-{}-{:03}", format_local(start, "%Y%m%d-%H%M%S"),
                          millisecond_of(start)),
        .profile_id = std::string(profile_id),
        .created_at = rfc3339_local(start),
        .engine = std::string(kKopiaEngineName),
        .file_count = snapshot.files.value_or(0),
        .total_bytes = snapshot.bytes.value_or(0),
        .storage_dir = std::string(location),
        .note = engine_note_base(location) + "｜自既有備份倉庫匯入",
        .kopia_snapshot_id = snapshot.id,
        .kopia_root_oid = snapshot.root_object,
    };
    auto tree = run_command(kopia_list_tree_cmd(profile, snapshot.root_object));
    Result<std::vector<SnapshotFileEntry>> files = !tree ? fail(tree.error().message())
                                                   : !tree->success()
                                                       ? fail(lossy_utf8(trim(tree->err)))
                                                       : parse_tree_listing(tree->out);
    // A tree that was read replaces the totals of the snapshot list, so that count and bytes agree
    // with the files held. Otherwise the list's numbers stay, or 0 where it gave none.
    if (files) {
      record.files = std::move(*files);
      record.file_count = record.files.size();
      record.total_bytes = 0;
      for (const SnapshotFileEntry& file : record.files) record.total_bytes += file.size_bytes;
    } else {
      ++unlisted;
    }
    records.push_back(std::move(record));
  }
  // Stable, so versions with an equal created_at keep the order of the engine's list.
  std::stable_sort(
      records.begin(), records.end(),
      [](const SnapshotRecord& a, const SnapshotRecord& b) { return a.created_at < b.created_at; });
  return records;
}

}  // namespace hk
