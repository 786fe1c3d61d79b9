/*
 * Tests the lapse rule in two parts: a table of single answers from overdue_days around its
 * limits, then a LapseWatch carried through several looks to show when a lapse is reported again.
 * Time is passed in as a value, so no test waits or depends on the real clock.
 */
#include "scheduler/lapse.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

using namespace std::chrono_literals;

// The text must be a readable date, since the parse result is dereferenced directly. Seconds and
// fraction are added before the cast to the clock's unit, which keeps half seconds.
Clock::time_point at(const char* text) {
  std::optional<ParsedTime> parsed = parse_rfc3339(text);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      parsed->seconds.time_since_epoch() + parsed->subsecond));
}

// The defaults give an enabled profile added long before the test's now; nullopt for `last` means
// never backed up.
BackupProfile profile(std::optional<std::string> last, std::string added = "2026-01-01T00:00:00Z",
                      bool enabled = true) {
  return {.id = "prof-1", .name = "相片", .enabled = enabled, .created_at = std::move(added),
          .last_snapshot_at = std::move(last)};
}

TEST(OverdueDays, BoundariesOfTheRule) {
  // The half second exercises the fractions: an addition at .500000001 a day earlier leaves 86,399
  // whole seconds, just under the limit of 86,400, while one at .5 reaches it.
  const Clock::time_point now = at("2026-03-10T12:00:00.500+08:00");
  struct {
    const char* what;
    BackupProfile profile;
    std::optional<std::int64_t> days;
  } cases[] = {
      {"exactly 7 days", profile("2026-03-03T12:00:00.500+08:00"), std::nullopt},
      {"7 days and a nanosecond", profile("2026-03-03T12:00:00.499999999+08:00"), 7},
      {"7 days and a second", profile("2026-03-03T04:00:00.5Z"), std::nullopt},  // same instant
      {"8 days and a bit", profile("2026-03-02T10:00:00+08:00"), 8},
      {"an hour ago", profile("2026-03-10T11:00:00+08:00"), std::nullopt},
      {"switched off", profile("2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", false),
       std::nullopt},
      {"unreadable last backup", profile("yesterday"), std::nullopt},
      {"never, added a day ago less a nanosecond",
       profile(std::nullopt, "2026-03-09T12:00:00.500000001+08:00"), std::nullopt},
      {"never, added exactly a day ago", profile(std::nullopt, "2026-03-09T12:00:00.5+08:00"), 1},
      {"never, added 3 days ago", profile(std::nullopt, "2026-03-07T11:00:00+08:00"), 3},
      {"never, unreadable addition", profile(std::nullopt, ""), std::nullopt},
      {"a date beyond the clock's range", profile("9999-12-31T23:59:59Z"), std::nullopt},
      {"a date far before it", profile("0001-01-01T00:00:00Z"), 739'684},
  };
  for (const auto& c : cases) EXPECT_EQ(overdue_days(c.profile, now), c.days) << c.what;
}

TEST(LapseWatch, ReportsEachLapseOnce) {
  LapseWatch watch;
  Clock::time_point now = at("2026-03-10T12:00:00+08:00");
  BackupProfile lapsed = profile("2026-03-01T12:00:00+08:00");
  BackupProfile fine = profile("2026-03-10T11:00:00+08:00");
  fine.id = "prof-2";
  auto ids = [](const std::vector<Lapse>& lapses) {
    std::vector<std::string> out;
    for (const Lapse& l : lapses) out.push_back(l.profile_id + " " + std::to_string(l.days));
    return out;
  };
  EXPECT_EQ(ids(watch.started({lapsed, fine}, now)), std::vector<std::string>{"prof-1 9"});
  EXPECT_TRUE(watch.started({lapsed, fine}, now + 24h).empty()) << "the same lapse, a day on";

  // Switched off and on again while nothing was backed up: still the same lapse.
  BackupProfile off = lapsed;
  off.enabled = false;
  // A disabled profile is passed over without touching what the watch remembers, so switching it
  // on again stays silent.
  EXPECT_TRUE(watch.started({off}, now).empty());
  EXPECT_TRUE(watch.started({lapsed}, now).empty());

  // Backed up, then lapsed again: a new lapse.
  lapsed.last_snapshot_at = "2026-03-10T11:30:00+08:00";
  EXPECT_TRUE(watch.started({lapsed}, now).empty());
  // The backup is now 8 days and half an hour old, and its date differs from the one remembered
  // for prof-1.
  EXPECT_EQ(ids(watch.started({lapsed}, now + 8 * 24h)), std::vector<std::string>{"prof-1 8"});
  EXPECT_EQ(ids(watch.started({fine}, now + 8 * 24h)), std::vector<std::string>{"prof-2 8"});
}

}  // namespace
}  // namespace hk
