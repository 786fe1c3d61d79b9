/*
 * Checks the log through AppState: eviction and order, level names, and appends from several
 * threads. The data directory need not exist, since neither constructing the state nor logging
 * touches it.
 */
#include "state/activity_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "state/app_state.h"

namespace hk {
namespace {

TEST(ActivityLog, KeepsTheNewest200InOrder) {
  AppState state("/nonexistent", {});
  for (int i = 1; i <= 201; ++i) push_log(state, LogLevel::info, "line " + std::to_string(i));
  auto logs = get_logs(state);
  ASSERT_EQ(logs.size(), kLogCapacity);
  EXPECT_EQ(logs.front().message, "line 2");
  EXPECT_EQ(logs.back().message, "line 201");
  EXPECT_TRUE(std::regex_match(logs.back().timestamp, std::regex(R"(\d\d:\d\d:\d\d)")));
  // The 14 characters compared run through the opening quote of the value, which pins timestamp as
  // the first key.
  EXPECT_EQ(dump_compact(Json(logs.back())).substr(0, 14), R"({"timestamp":")");
}

TEST(ActivityLog, LevelsAreUpperCaseWords) {
  AppState state("/nonexistent", {});
  for (LogLevel level : {LogLevel::info, LogLevel::success, LogLevel::warn, LogLevel::error})
    push_log(state, level, "x");
  std::vector<std::string> levels;
  for (const auto& entry : get_logs(state)) levels.push_back(entry.level);
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "SUCCESS", "WARN", "ERROR"}));
}

TEST(ActivityLog, ConcurrentAppendsLoseNothing) {
  AppState state("/nonexistent", {});
  std::vector<std::thread> threads;
  // Four threads of 40 lines make 160, below the capacity of 200, so eviction cannot account for a
  // missing line.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) push_log(state, LogLevel::info, "x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_logs(state).size(), 160u);
}

}  // namespace
}  // namespace hk
