/*
 * Saves and loads the backup switches in a temporary directory, checking the defaults, the exact
 * text written and what damaged content gives.
 */
#include "state/backup_conditions.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace hk {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(BackupConditionsFile, BothOnUntilTurnedOffAndReadLeniently) {
  TempDir dir;
  EXPECT_EQ(load_backup_conditions(dir.path()), BackupConditions{});
  ASSERT_TRUE(save_backup_conditions(dir / "data", {.wait_on_low_battery = false}));
  EXPECT_EQ(read_text(dir / "data" / kBackupConditionsFileName),
            "{\n  \"wait_on_low_battery\": false,\n  \"wait_on_metered\": true\n}");
  EXPECT_EQ(load_backup_conditions(dir / "data"),
            (BackupConditions{.wait_on_low_battery = false, .wait_on_metered = true}));

  // Each text fails at a different depth: no JSON, JSON that is not an object, a value of the
  // wrong type, an object without the keys.
  for (const char* text : {"not json", "[]", R"({"wait_on_low_battery":"no"})", "{}"}) {
    write_text(dir / kBackupConditionsFileName, text);
    EXPECT_EQ(load_backup_conditions(dir.path()), BackupConditions{}) << text;
  }
  // The unknown key is passed over, and the absent battery switch stays on.
  write_text(dir / kBackupConditionsFileName, R"({"wait_on_metered":false,"later":1})");
  EXPECT_EQ(load_backup_conditions(dir.path()), (BackupConditions{.wait_on_metered = false}));
}

}  // namespace
}  // namespace hk
