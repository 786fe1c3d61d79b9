/*
 * Builds the progress events of backup and restore runs and computes the percentages they show.
 * The functions are pure: callers work out a percent first and pass it with the counts to
 * progress() or restore_event(), and to_json turns the event into its payload. Integer arithmetic
 * is used where large byte counts must stay exact.
 */
#include "engine/progress.h"

#include <algorithm>

namespace hk {

void to_json(Json& json, const ProgressEvent& e) {
  // Starts from an empty object, so nothing `json` held before survives.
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

std::uint8_t next_engine_percent(std::uint8_t percent) {
  // From 20 the steps run 23, 26 and so on to 86 and 89, then 92, where it stays. The largest sum
  // here is 88 + 3 = 91.
  if (percent < 89) return static_cast<std::uint8_t>(percent + 3);
  return 92;
}

// With total 250 and percent 33 this gives 2 × 33 + 50 × 33 / 100 = 66 + 16 = 82. The percent must
// not exceed 100, or the first product could overflow.
std::uint64_t share_of(std::uint64_t total, std::uint8_t percent) {
  // total = 100q + r, so total × p / 100 = q × p + r × p / 100 without overflow.
  return total / 100 * percent + total % 100 * percent / 100;
}

namespace {

// unsigned __int128 is a compiler extension, and __extension__ keeps pedantic builds from warning
// about it. A 64-bit value times 100 does not fit in 64 bits.
__extension__ using Wide = unsigned __int128;

// trunc(part / whole × 100), at most 100; `whole` is not zero. Exact for any 64-bit values.
std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole) {
  // Caps a count that overshoots its total, and leaves at most 99 for the cast below.
  if (part >= whole) return 100;
  return static_cast<std::uint8_t>(static_cast<Wide>(part) * 100 / whole);
}

}  // namespace

std::uint8_t copy_percent(std::uint64_t copied_bytes, std::uint64_t total_bytes,
                          std::uint64_t handled, std::uint64_t total_files) {
  if (total_bytes > 0) return percent_of(copied_bytes, total_bytes);
  if (total_files > 0) return percent_of(handled, total_files);
  return 100;
}

ProgressEvent progress(const ScanTotals& totals, std::string current_file, std::uint8_t percent,
                       std::uint64_t done_files, std::uint64_t done_bytes, bool paused) {
  return ProgressEvent{.phase = std::string(kBackupPhase),
                       .percent = percent,
                       .done_files = done_files,
                       .total_files = totals.files,
                       .done_bytes = done_bytes,
                       .total_bytes = totals.bytes,
                       .current_file = std::move(current_file),
                       .paused = paused};
}

std::uint8_t restore_percent(std::uint64_t done_files, std::uint64_t total_files,
                             std::uint64_t done_bytes, std::uint64_t total_bytes) {
  // Stays at 100 when there are neither bytes nor files, which also avoids dividing by zero.
  double percent = 100.0;
  if (total_bytes > 0)
    percent = static_cast<double>(done_bytes) / static_cast<double>(total_bytes) * 100.0;
  else if (total_files > 0)
    percent = static_cast<double>(done_files) / static_cast<double>(total_files) * 100.0;
  // Clamped before the cast, because converting a double outside the target's range is undefined:
  // 300 of 100 bytes would be 300.0. The cast truncates, so 2 of 3 gives 66.
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
}

ProgressEvent restore_event(std::string current_file, std::uint8_t percent,
                            std::uint64_t done_files, std::uint64_t total_files,
                            std::uint64_t done_bytes, std::uint64_t total_bytes) {
  return ProgressEvent{.phase = "restore",
                       .percent = percent,
                       .done_files = done_files,
                       .total_files = total_files,
                       .done_bytes = done_bytes,
                       .total_bytes = total_bytes,
                       .current_file = std::move(current_file),
                       .paused = false};
}

}  // namespace hk
