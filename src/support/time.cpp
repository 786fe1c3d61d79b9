#include "support/time.h"

#include <ctime>

#include <fmt/format.h>

namespace hk {
namespace {

std::tm local_tm(Clock::time_point when) {
  std::time_t seconds = Clock::to_time_t(when);
  // to_time_t truncates toward zero; keep the calendar second consistent with the fraction.
  if (Clock::from_time_t(seconds) > when) --seconds;
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

long long nanoseconds_of(Clock::time_point when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  long long ns = since_epoch.count() % 1'000'000'000;
  return ns < 0 ? ns + 1'000'000'000 : ns;
}

}  // namespace

std::string format_local(Clock::time_point when, std::string_view pattern) {
  std::tm tm = local_tm(when);
  std::string format(pattern);
  char buffer[256];
  size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
  return std::string(buffer, length);
}

int millisecond_of(Clock::time_point when) {
  return static_cast<int>(nanoseconds_of(when) / 1'000'000);
}

std::string rfc3339_local(Clock::time_point when) {
  std::tm tm = local_tm(when);
  std::string out = format_local(when, "%Y-%m-%dT%H:%M:%S");
  long long ns = nanoseconds_of(when);
  if (ns % 1'000'000'000 == 0) {
  } else if (ns % 1'000'000 == 0) {
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    out += fmt::format(".{:06}", ns / 1'000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

}  // namespace hk
