/*
 * Checks the hold decision as a table of facts, switches and destination type, each row carrying
 * its expected answer, and then the tray texts of the two waits.
 */
#include "scheduler/hold.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

TEST(BackupHold, DecisionTable) {
  using F = platform::HostConditions;
  // Takes the defaults of BackupConditions; the rows that expect a wait with it show that both
  // switches start out on.
  const BackupConditions on{};
  // Differs from the defaults in one switch, so a wait that vanishes in its rows is down to that
  // switch alone.
  const BackupConditions no_battery{.wait_on_low_battery = false};
  const BackupConditions no_metered{.wait_on_metered = false};
  struct {
    const char* what;
    F facts;
    BackupConditions switches;
    const char* target;
    Hold hold;
  } cases[] = {
      {"on battery at 15 %", {true, 15.0, false}, on, "local", Hold::low_battery},
      {"on battery at 19.9 %", {true, 19.9, false}, on, "nas", Hold::low_battery},
      {"on battery at exactly 20 %", {true, 20.0, false}, on, "local", Hold::none},
      {"on battery at 80 %", {true, 80.0, false}, on, "local", Hold::none},
      {"plugged in at 5 %", {false, 5.0, false}, on, "local", Hold::none},
      {"on battery, charge unknown", {true, std::nullopt, false}, on, "local", Hold::none},
      {"power unknown", {std::nullopt, 5.0, false}, on, "local", Hold::none},
      {"battery switch off", {true, 5.0, false}, no_battery, "local", Hold::none},
      {"metered, cloud", {false, 90.0, true}, on, "cloud", Hold::metered},
      {"metered, local disk", {false, 90.0, true}, on, "local", Hold::none},
      {"metered, NAS", {false, 90.0, true}, on, "nas", Hold::none},
      {"metered unknown, cloud", {false, 90.0, std::nullopt}, on, "cloud", Hold::none},
      {"metered switch off", {false, 90.0, true}, no_metered, "cloud", Hold::none},
      {"both: the battery is named", {true, 10.0, true}, on, "cloud", Hold::low_battery},
      {"both, battery switch off", {true, 10.0, true}, no_battery, "cloud", Hold::metered},
      {"nothing known", {}, on, "cloud", Hold::none},
  };
  // EXPECT_EQ does not stop the test, so a failing row is reported with its words and the later
  // rows still run.
  for (const auto& c : cases)
    EXPECT_EQ(backup_hold(c.facts, c.switches, c.target), c.hold) << c.what;
  EXPECT_EQ(hold_tray_text(Hold::low_battery), "等待接上電源");
  EXPECT_EQ(hold_tray_text(Hold::metered), "等待非計量網路");
}

}  // namespace
}  // namespace hk
