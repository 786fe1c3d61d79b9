// Progress reports of the engines' runs: the "operation-progress" payload and the arithmetic
// of the shown percent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace hk {

// The payload of "operation-progress".
struct ProgressEvent {
  std::string phase;  // "backup" or "restore"
  std::uint8_t percent = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string current_file;
  bool paused = false;
};

void to_json(Json& json, const ProgressEvent& event);

using ProgressSink = std::function<void(ProgressEvent)>;

inline constexpr std::string_view kBackupPhase = "backup";

// The engine's displayed percent while it runs: 20, then 3 points a poll up to 89, then 92
// until it exits.
inline constexpr std::uint8_t kEngineStartPercent = 20;
std::uint8_t next_engine_percent(std::uint8_t percent);

// trunc(percent / 100 × total), exactly, for any 64-bit total.
std::uint64_t share_of(std::uint64_t total, std::uint8_t percent);

// The plain-copy engine's percent: by bytes, by count when every file is empty, 100 when
// there is nothing at all; never above 100.
std::uint8_t copy_percent(std::uint64_t copied_bytes, std::uint64_t total_bytes,
                          std::uint64_t handled, std::uint64_t total_files);

// What the scan found, carried into every backup report.
struct ScanTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// A backup report.
ProgressEvent progress(const ScanTotals& totals, std::string current_file, std::uint8_t percent,
                       std::uint64_t done_files, std::uint64_t done_bytes, bool paused = false);

// A restore report.
ProgressEvent restore_event(std::string current_file, std::uint8_t percent,
                            std::uint64_t done_files, std::uint64_t total_files,
                            std::uint64_t done_bytes, std::uint64_t total_bytes);

// Percent of a per-file restore report: by bytes when there are any, else by files, else
// 100; capped at 100 and truncated.
std::uint8_t restore_percent(std::uint64_t done_files, std::uint64_t total_files,
                             std::uint64_t done_bytes, std::uint64_t total_bytes);

}  // namespace hk
