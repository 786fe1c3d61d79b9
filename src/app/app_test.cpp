/*
 * Checks which arguments parse_launch_options accepts, which it refuses and with what exact
 * message, and that launch_help names the flags. The tests share no state and need neither a shell
 * nor a data folder.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hk {
namespace {

TEST(LaunchOptions, SchedulerPeriodIsTwentySecondsUnlessAWholeNumberIsGiven) {
  // Another flag is given, so the period has to come from the default.
  auto plain = parse_launch_options({"--headless"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheduler_period, std::chrono::seconds(20));
  EXPECT_TRUE(plain->scheduler);

  auto short_period = parse_launch_options({"--scheduler-period=1"});
  ASSERT_TRUE(short_period);
  EXPECT_EQ(short_period->scheduler_period, std::chrono::seconds(1));

  // The cases cover no digits, values under the range, text left after the number ("1.5", "2s"), a
  // leading blank, and one second above the limit.
  for (std::string bad : {"--scheduler-period=", "--scheduler-period=0", "--scheduler-period=-3",
                          "--scheduler-period=1.5", "--scheduler-period=2s",
                          "--scheduler-period= 2", "--scheduler-period=86401"}) {
    auto refused = parse_launch_options({bad});
    ASSERT_FALSE(refused) << bad;
    // The message begins with the argument exactly as typed.
    EXPECT_EQ(refused.error(), bad + ": expected --scheduler-period=SECONDS (1 to 86400)");
  }
}

TEST(LaunchOptions, EveryArgumentIsAFlagOrRefusedWithAHint) {
  const auto unknown = [](std::string argument) {
    return "unknown option \"" + argument + "\" (harborkeep --help lists the options)";
  };
  // The argument at fault stands last in its list, which lets the loop below use back() to name
  // the case.
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--minimized", "--no-scheduler", "--automation", "--automation"}, ""},
      {{"--headless", "--monitor=1920x1080@1.5", "--dev-server=http://127.0.0.1:5173"}, ""},
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"--version"}, ""},
      {{"--minimised"}, unknown("--minimised")},
      {{"--headless", "--verbose"}, unknown("--verbose")},
      {{"Photos"}, unknown("Photos")},
      {{"--headless="}, unknown("--headless=")},
      {{"-"}, unknown("-")},
      {{"--monitor=1920x1080@2x"}, "--monitor=1920x1080@2x: expected --monitor=WIDTHxHEIGHT@SCALE"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_launch_options(c.arguments);
    // back() on an empty vector is undefined, so the case without arguments gets its own label.
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.back();
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << shown << ": " << (parsed ? "" : parsed.error());
    } else {
      // ASSERT, not EXPECT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // The table checks acceptance alone; these lines check that the flags reach their fields, and
  // that --minimized does not set help.
  EXPECT_TRUE(parse_launch_options({"--help"})->help);
  EXPECT_TRUE(parse_launch_options({"--version"})->version);
  EXPECT_FALSE(parse_launch_options({"--minimized"})->help);
  // A development server off this machine is refused too.
  EXPECT_FALSE(parse_launch_options({"--dev-server=http://example.com:5173"}));
}

TEST(LaunchOptions, HelpNamesEveryFlag) {
  const std::string help = launch_help();
  // Flags with a value are searched for with the placeholder the help prints, such as S or URL.
  for (const char* flag :
       {"--minimized", "--headless", "--no-scheduler", "--scheduler-period=S", "--monitor=WxH@S",
        "--automation", "--dev-server=URL", "--help", "--version"})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
}

}  // namespace
}  // namespace hk
