// Local time as the product writes it: RFC 3339 with the local offset in records, strftime
// forms in the log and in folder names.
#pragma once

#include <chrono>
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

}  // namespace hk
