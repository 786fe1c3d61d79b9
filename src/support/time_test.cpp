/*
 * Checks the RFC 3339 parser in three ways: accepted forms with their exact instants, texts that
 * must give none, and a round trip through the writer. Expected instants are built with chrono
 * calendar arithmetic, independently of the parser.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace hk {
namespace {

using namespace std::chrono;

TEST(ParseRfc3339, ReadsOffsetsFractionsAndTheForms) {
  // 2026-03-01T04:00:00Z, the instant most cases name.
  const sys_seconds base = sys_days(2026y / March / 1) + 4h;
  // Seconds and subsecond are compared apart, as the parser returns them, because years 1 and 9999
  // do not fit a 64-bit nanosecond count since the epoch. In the last case 23:59:59 at +14:00 is
  // 09:59:59 UTC on the same day.
  struct Case {
    std::string_view text;
    sys_seconds seconds;
    nanoseconds subsecond;
  } cases[] = {
      {"2026-03-01T04:00:00Z", base, 0ns},
      {"2026-03-01t04:00:00z", base, 0ns},
      {"2026-03-01 04:00:00Z", base, 0ns},
      {"2026-03-01T12:00:00+08:00", base, 0ns},
      {"2026-02-28T22:30:00-05:30", base, 0ns},
      {"2026-03-01T04:00:00-00:00", base, 0ns},
      {"2026-03-01T12:00:00.5+08:00", base, 500ms},
      {"2026-03-01T12:00:00.123456789+08:00", base, 123456789ns},
      {"2026-03-01T12:00:00.1234567891234+08:00", base, 123456789ns},  // past 9 digits: cut
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29), 0ns},
      {"2016-12-31T23:59:60Z", sys_days(2017y / January / 1), 0ns},  // a leap second
      {"0001-01-01T00:00:00Z", sys_days(1y / January / 1), 0ns},
      {"9999-12-31T23:59:59+14:00", sys_days(9999y / December / 31) + 9h + 59min + 59s, 0ns},
  };
  for (const Case& c : cases) {
    std::optional<ParsedTime> parsed = parse_rfc3339(c.text);
    // A refused text ends the test here, before the empty optional would be dereferenced below.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->seconds, c.seconds) << c.text;
    EXPECT_EQ(parsed->subsecond, c.subsecond) << c.text;
  }
}

TEST(ParseRfc3339, RefusesEverythingElse) {
  // Most entries differ from a readable text in one place, so each points at one check. Fields
  // have fixed widths: in "2026-3-01" the month reader takes "3-" and stops at the dash, and in
  // "+2026" the year reader stops at the sign.
  for (std::string_view text : {
           "",
           "2026年3月1日 下午2點",
           "March 1, 2026",
           "2026-03-01",                 // no time
           "2026-03-01T04:00:00",        // no offset
           "2026-03-01T04:00Z",          // no seconds
           "2026-3-01T04:00:00Z",        // one-digit month
           "2026-02-29T04:00:00Z",       // not a leap year
           "2026-13-01T04:00:00Z",       // month 13
           "2026-04-31T04:00:00Z",       // April has 30 days
           "2026-03-00T04:00:00Z",       // day 0
           "2026-03-01T24:00:00Z",       // hour 24
           "2026-03-01T04:60:00Z",       // minute 60
           "2026-03-01T04:00:61Z",       // second 61
           "2026-03-01T04:00:00.Z",      // a point without digits
           "2026-03-01T04:00:00+0800",   // offset without colon
           "2026-03-01T04:00:00+08",     // offset without minutes
           "2026-03-01T04:00:00+24:00",  // offset hour 24
           "2026-03-01T04:00:00+08:60",  // offset minute 60
           "2026-03-01T04:00:00Z ",      // trailing space
           " 2026-03-01T04:00:00Z",      // leading space
           "2026-03-01T04:00:00Zjunk",   // trailing text
           "2026-03-01X04:00:00Z",       // separator
           "+2026-03-01T04:00:00Z",      // signed year
           "2026-03-01T04:00:00.12a+08:00",
       })
    EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// The writer adds the local offset and the parser takes it away again, so the instant survives
// although the text depends on the machine's zone. The 250 ms also pass through the three-digit
// fraction form.
TEST(ParseRfc3339, ReadsWhatWeWrite) {
  const Clock::time_point when =
      Clock::time_point(sys_days(2026y / July / 4) + 13h + 5min + 7s + 250ms);
  std::optional<ParsedTime> parsed = parse_rfc3339(rfc3339_local(when));
  ASSERT_TRUE(parsed) << rfc3339_local(when);
  // Joining the two parts in the clock's own type is possible here because a date in 2026 lies
  // well inside its range.
  EXPECT_EQ(Clock::time_point(parsed->seconds) + parsed->subsecond, when);
}

}  // namespace
}  // namespace hk
