/*
 * Feeds scripted reports with made-up times into a ProgressThrottle and compares what comes out
 * with an expected list. Nothing here sleeps or reads the clock: each offer carries its own time,
 * so the limit can be checked to the millisecond. A table covers which reports pass, give way to a
 * later one or wait for the flush, and a second test checks that a held report comes back with its
 * contents intact.
 */
#include "status/progress_throttle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hk {
namespace {

using namespace std::chrono_literals;

// Offers each report at its time (ms from the start) and lists what went through, then what
// the end flushed, by current_file.
std::vector<std::string> passed(const std::vector<std::pair<int, ProgressEvent>>& reports) {
  ProgressThrottle throttle;
  const ProgressThrottle::Clock::time_point start{};
  std::vector<std::string> out;
  for (const auto& [at, event] : reports)
    if (auto through = throttle.offer(event, start + std::chrono::milliseconds(at)))
      out.push_back(through->current_file);
  // The flush comes after the last offer, and the prefix tells a report held to the end from one
  // that passed on time.
  if (auto last = throttle.flush()) out.push_back("flushed " + last->current_file);
  return out;
}

ProgressEvent report(std::string name, bool paused = false) {
  return ProgressEvent{.phase = "backup", .current_file = std::move(name), .paused = paused};
}

TEST(ProgressThrottle, AboutTenASecondPlusTheFirstTheLastAndEveryPauseChange) {
  // In the third case b is held at 50 ms and c passes at 100, a full 100 ms after a. Then d and e
  // give way to f, which passes at 200, so the flush finds nothing.
  static const struct {
    const char* what;
    std::vector<std::pair<int, ProgressEvent>> reports;
    std::vector<std::string> passed;
  } cases[] = {
      {"one report", {{0, report("a")}}, {"a"}},
      {"a burst keeps the first and the last",
       {{0, report("a")}, {1, report("b")}, {2, report("c")}, {3, report("d")}},
       {"a", "flushed d"}},
      {"one a tenth of a second",
       {{0, report("a")},
        {50, report("b")},
        {100, report("c")},
        {150, report("d")},
        {199, report("e")},
        {200, report("f")}},
       {"a", "c", "f"}},
      {"the last one passed leaves nothing to flush",
       {{0, report("a")}, {10, report("b")}, {500, report("c")}},
       {"a", "c"}},
      {"a pause and a resume pass at once",
       {{0, report("a")},
        {1, report("b")},
        {2, report("paused", true)},
        {3, report("still", true)},
        {4, report("resumed")},
        {5, report("e")}},
       {"a", "paused", "resumed", "flushed e"}},
      {"reports while paused are limited too",
       {{0, report("p1", true)}, {20, report("p2", true)}, {120, report("p3", true)}},
       {"p1", "p3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(passed(c.reports), c.passed) << c.what;
}

TEST(ProgressThrottle, PassesReportsUnchanged) {
  ProgressThrottle throttle;
  ProgressEvent first{.phase = "backup", .percent = 5, .current_file = "scan"};
  ProgressEvent held{.phase = "backup",
                     .percent = 100,
                     .done_files = 78000,
                     .total_files = 78000,
                     .done_bytes = 123456789,
                     .total_bytes = 123456789,
                     .current_file = "last.txt"};
  ASSERT_TRUE(throttle.offer(first, {}));
  // Held, because only 1 ms has gone by and the pause state has not changed.
  EXPECT_FALSE(throttle.offer(held, ProgressThrottle::Clock::time_point(1ms)));
  auto last = throttle.flush();
  ASSERT_TRUE(last);
  EXPECT_EQ(Json(*last), Json(held));
  // The first flush took the held report out, so a second one must not deliver it again.
  EXPECT_FALSE(throttle.flush());
}

}  // namespace
}  // namespace hk
