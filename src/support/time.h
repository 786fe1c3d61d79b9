// Local time as the product writes it: RFC 3339 with the local offset in records, strftime
// forms in the log and in folder names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hk {

using Clock = std::chrono::system_clock;

// "2026-12-20T10:06:05.123+08:00": fractional seconds as the clock gives them (none, 3, 6 or
// 9 digits, whichever shows the reading without loss), then the local UTC offset.
std::string rfc3339_local(Clock::time_point when);

// strftime-style formatting in local time ("%H:%M:%S", "%Y%m%d_%H%M%S").
std::string format_local(Clock::time_point when, std::string_view pattern);

// Milliseconds within the second of `when`, 0 to 999.
int millisecond_of(Clock::time_point when);

// An instant read from text: whole seconds since the epoch and the part of a second after
// them. Kept apart because stored dates may lie far outside the clock's own range.
struct ParsedTime {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds subsecond{0};  // 0 to 999 999 999; digits past the ninth are cut
  bool operator==(const ParsedTime&) const = default;
};

// Reads RFC 3339 date-time text strictly: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any
// length, then "Z" or "±HH:MM". "T" and "Z" may be lower case and a space may stand for "T".
// The date must exist and a second may be 60 (a leap second, read as the next minute's
// first). Anything else, surrounding spaces included, gives none.
std::optional<ParsedTime> parse_rfc3339(std::string_view text);

}  // namespace hk
