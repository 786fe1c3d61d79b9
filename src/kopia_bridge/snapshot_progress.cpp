// Progress arithmetic, version names and notes of snapshot creation.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kopia_bridge/snapshot_create_internal.h"

namespace hk {

void to_json(Json& json, const ProgressEvent& e) {
  json = Json::object();
  json["phase"] = e.phase;
  json["percent"] = e.percent;
  json["done_files"] = e.done_files;
  json["total_files"] = e.total_files;
  json["done_bytes"] = e.done_bytes;
  json["total_bytes"] = e.total_bytes;
  json["current_file"] = e.current_file;
  json["paused"] = e.paused;
}

}  // namespace hk

namespace hk::snapshot_internal {

namespace fs = std::filesystem;

// Steps by 3 and then settles at 92: 88 gives 91, 91 gives 92, and 92 stays there. An input above
// 92 also comes back as 92.
std::uint8_t next_engine_percent(std::uint8_t percent) {
  if (percent < 89) return static_cast<std::uint8_t>(percent + 3);
  return 92;
}

// Rounds down: 33 percent of 1250 is 12 × 33 + 50 × 33 / 100 = 396 + 16 = 412. The result stays
// within `total` as long as `percent` is at most 100.
std::uint64_t share_of(std::uint64_t total, std::uint8_t percent) {
  // total = 100q + r, so total × p / 100 = q × p + r × p / 100 without overflow.
  return total / 100 * percent + total % 100 * percent / 100;
}

namespace {

__extension__ using Wide = unsigned __int128;

// trunc(part / whole × 100), at most 100; `whole` is not zero. Exact for any 64-bit values.
std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole) {
  // Also keeps the quotient below 100, so the narrowing cast cannot lose bits.
  if (part >= whole) return 100;
  return static_cast<std::uint8_t>(static_cast<Wide>(part) * 100 / whole);
}

}  // namespace

// Bytes decide whenever there are any. If all files are empty the file count stands in, so 3 of 4
// handled gives 75, and with no files at all the copy counts as complete.
std::uint8_t copy_percent(std::uint64_t copied_bytes, std::uint64_t total_bytes,
                          std::uint64_t handled, std::uint64_t total_files) {
  if (total_bytes > 0) return percent_of(copied_bytes, total_bytes);
  if (total_files > 0) return percent_of(handled, total_files);
  return 100;
}

ProgressEvent progress(const ScanTotals& totals, std::string current_file, std::uint8_t percent,
                       std::uint64_t done_files, std::uint64_t done_bytes, bool paused) {
  return ProgressEvent{.phase = std::string(kPhase),
                       .percent = percent,
                       .done_files = done_files,
                       .total_files = totals.files,
                       .done_bytes = done_bytes,
                       .total_bytes = totals.bytes,
                       .current_file = std::move(current_file),
                       .paused = paused};
}

// The id and the creation time come from the same instant, so they agree. Milliseconds are padded
// to three digits: 7 ms ends the id in "-007".
VersionName version_name(Clock::time_point instant) {
  return VersionName{
      .instant = instant,
      .id = fmt::format("snap-{}-{:03}", format_local(instant, "%Y%m%d-%H%M%S"),
                        millisecond_of(instant)),
      .created_at = rfc3339_local(instant),
  };
}

// Moves a taken name on by one millisecond at a time, "-007" to "-008", rebuilding the whole name
// so that id, instant and creation time still match. An id is taken if a record or an entry in the
// versions folder has it.
VersionName unique_version_name(VersionName name, const std::vector<SnapshotRecord>& versions,
                                const fs::path& versions_folder) {
  auto taken = [&](const std::string& id) {
    if (std::any_of(versions.begin(), versions.end(),
                    [&](const SnapshotRecord& v) { return v.id == id; }))
      return true;
    std::error_code error;
    // With the error code overload a failed lookup does not throw; it returns false, and the id
    // counts as free.
    return fs::exists(versions_folder / id, error);
  };
  while (taken(name.id)) name = version_name(name.instant + std::chrono::milliseconds(1));
  return name;
}

// Zero counts add nothing, so with both at zero the base text is returned unchanged.
std::string snapshot_note(std::string_view base, std::uint64_t pruned, std::uint64_t skipped) {
  std::string note(base);
  if (pruned > 0) note += fmt::format("｜空間自動管理：已淘汰 {} 個最舊版本", pruned);
  if (skipped > 0) note += fmt::format("｜已自動略過 {} 個受系統保護項目", skipped);
  return note;
}

std::string engine_note_base(std::string_view repository_location) {
  return fmt::format("AES-256 區塊去重與 zstd 壓縮｜存放於：{}", repository_location);
}

}  // namespace hk::snapshot_internal
