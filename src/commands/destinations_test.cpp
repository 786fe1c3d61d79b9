/*
 * Checks the destination command through its result, its log lines and its JSON form, with one
 * unsupported type and one writable local folder.
 */
#include "commands/destinations.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

using testing::TempDir;

struct Expect {
  bool ok;
  std::string message;
  std::optional<std::string> detail;
};

void expect_result(const TargetCheckResult& got, const Expect& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.detail, want.detail);
}

TEST(CheckTarget, OtherTypesAndTheLogLine) {
  TempDir temp;
  AppState state(temp / "data", {});
  // Capitals and outer spaces are deliberate: the result names the type as "ftp", while the log
  // line keeps "FTP" and the spaces around the path.
  auto result = check_target_command(state, "FTP", " ftp://x ");
  expect_result(result, {false, "不支援的目的地類型：ftp", std::nullopt});
  auto ok = check_target_command(state, "Local", temp.path().string() + " ");
  EXPECT_TRUE(ok.ok);
  auto logs = get_logs(state);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "WARN");
  EXPECT_EQ(logs[0].message, "目的地檢查 [FTP]  ftp://x  → 不支援的目的地類型：ftp");
  EXPECT_EQ(logs[1].level, "SUCCESS");
  EXPECT_EQ(logs[1].message, "目的地檢查 [Local] " + temp.path().string() +
                                 "  → 本機／外接硬碟目標可用且具備寫入權限");
  // An empty detail must appear as an explicit null, not as a missing key.
  EXPECT_EQ(dump_compact(Json(result)),
            R"({"ok":false,"message":"不支援的目的地類型：ftp","detail":null})");
}

}  // namespace
}  // namespace hk
