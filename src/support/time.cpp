/*
 * Turns clock readings into local-time text and reads RFC 3339 text back into an instant. For
 * writing, a reading is split into a calendar second and a nanosecond remainder, and both are
 * rounded down so that they describe the same moment. The parser walks the text once with a shared
 * position that its two small readers advance, checks the fields, and only then does the date
 * arithmetic. It uses the offset in the text, so the machine's time zone plays no part in reading.
 */
#include "support/time.h"

#include <cstdint>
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
  // Before the epoch the remainder is negative: a reading of -0.25 s gives -250 000 000, which
  // becomes 750 000 000, the fraction that follows second -1 from local_tm.
  return ns < 0 ? ns + 1'000'000'000 : ns;
}

}  // namespace

std::string format_local(Clock::time_point when, std::string_view pattern) {
  std::tm tm = local_tm(when);
  std::string format(pattern);
  char buffer[256];
  // strftime returns 0 when the text and its terminator do not fit the buffer, and the caller then
  // gets an empty string.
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
  // The coarsest unit that divides the remainder wins: 250 000 000 prints ".250", 1 500 000 prints
  // ".001500" and 1 500 prints ".000001500".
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
  // The sign is already stored, so both divisions work on a positive number: -19800 becomes 19800
  // and prints "-05:30" instead of a minus on each part.
  if (offset < 0) offset = -offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

namespace {

// Reads exactly `width` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view choices) {
  // The bounds test must come first, since the position may already stand at the end of the text.
  // The position moves only on a match, so a caller can try another form afterwards.
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<ParsedTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  auto year = digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return std::nullopt;
  auto month = digits(text, at, 2);
  if (!month || !expect(text, at, "-")) return std::nullopt;
  auto day = digits(text, at, 2);
  if (!day || !expect(text, at, "Tt ")) return std::nullopt;
  auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ":")) return std::nullopt;
  auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ":")) return std::nullopt;
  auto second = digits(text, at, 2);
  if (!second) return std::nullopt;

  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // ok() knows month lengths and leap years, so 2026-02-29 stops here. The digits carry no sign,
  // so upper bounds are enough for the time fields.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t first = at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // The first digit weighs 100 000 000 ns, so ".5" gives 500 000 000. After nine digits the
      // scale has reached 0, and further digits are consumed without adding anything or
      // overflowing.
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }

  int offset_seconds = 0;
  if (expect(text, at, "Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    auto offset_hours = digits(text, at, 2);
    if (!offset_hours || !expect(text, at, ":")) return std::nullopt;
    auto offset_minutes = digits(text, at, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  // Adding durations carries by itself: 23:59:60 lands on 00:00:00 of the next day.
  const sys_seconds local_reading =
      sys_days(date) + hours(*hour) + minutes(*minute) + std::chrono::seconds(*second);
  // Local time is ahead of UTC by the offset, so the offset is taken away: 12:00 at +08:00 is
  // 04:00 UTC, and 22:30 at -05:30 is 04:00 the next day.
  return ParsedTime{local_reading - std::chrono::seconds(offset_seconds), nanoseconds(nanos)};
}

}  // namespace hk
