#include "app/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hk {
namespace {

TEST(LaunchOptions, SchedulerPeriodIsTwentySecondsUnlessAWholeNumberIsGiven) {
  auto plain = parse_launch_options({"--headless"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheduler_period, std::chrono::seconds(20));
  EXPECT_TRUE(plain->scheduler);

  auto short_period = parse_launch_options({"--scheduler-period=1"});
  ASSERT_TRUE(short_period);
  EXPECT_EQ(short_period->scheduler_period, std::chrono::seconds(1));

  for (std::string bad : {"--scheduler-period=", "--scheduler-period=0", "--scheduler-period=-3",
                          "--scheduler-period=1.5", "--scheduler-period=2s",
                          "--scheduler-period= 2", "--scheduler-period=86401"}) {
    auto refused = parse_launch_options({bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), bad + ": expected --scheduler-period=SECONDS (1 to 86400)");
  }
}

}  // namespace
}  // namespace hk
