/*
 * Runs the status probes against recording programs and checks the JSON, the fallback texts and
 * the arguments and environment each program received. The first two cases build their programs in
 * a temporary folder and pass them in through a finder; the last uses the default finder and so
 * needs the rclone that the build provides.
 */
#include "engine/engine_status.h"

#include <gtest/gtest.h>

#include <map>

#include "support/json.h"
#include "testing/recording_program.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::RecordingProgram;
using testing::TempDir;

BinaryFinder finder_of(std::map<std::string, fs::path> programs) {
  // Captures the map by value, so the finder stays usable after this function returns. A name that
  // is not in the map reads as a program that is not installed.
  return [programs](std::string_view name) -> std::optional<fs::path> {
    auto it = programs.find(std::string(name));
    if (it == programs.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EngineStatus, ReportsBothVersionWordsFromTheProbes) {
  TempDir temp;
  RecordingProgram kopia(temp / "kopia");
  RecordingProgram rclone(temp / "rclone");
  kopia.answer("--version-", 0, "  0.17.0 build: 1a2b3c from: kopia/kopia\n");
  rclone.answer("--version-", 0, "rclone v1.60.1-DEV\r\n- os/version: debian 12\n");
  EngineStatus status =
      get_engine_status(finder_of({{"kopia", kopia.path()}, {"rclone", rclone.path()}}));
  EXPECT_EQ(dump_compact(Json(status)), R"({"engine":"kopia","version":"0.17.0","binary_path":")" +
                                            kopia.path().string() +
                                            R"(","rclone_version":"v1.60.1-DEV"})");
  // Both probes get nothing but their one argument.
  for (const auto* program : {&kopia, &rclone}) {
    auto calls = program->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"--version"});
    EXPECT_FALSE(calls[0].env.contains("KOPIA_PASSWORD"));
    EXPECT_FALSE(calls[0].env.contains("RCLONE_CONFIG"));
  }
}

TEST(EngineStatus, ProbesThatSayNothingOrCannotRun) {
  TempDir temp;
  RecordingProgram kopia(temp / "kopia");
  RecordingProgram rclone(temp / "rclone");
  // Blank output trims to nothing, so no version word is found and the installed text takes its
  // place; for rclone the field stays null.
  kopia.answer("--version-", 3, " \n");
  rclone.answer("--version-", 0, "\n");
  EngineStatus quiet =
      get_engine_status(finder_of({{"kopia", kopia.path()}, {"rclone", rclone.path()}}));
  EXPECT_EQ(quiet.engine, "kopia");
  EXPECT_EQ(quiet.version, "已安裝");
  EXPECT_EQ(quiet.rclone_version, std::nullopt);

  // Present but not startable.
  testing::write_text(temp / "not-executable", "");
  // The finder reports the path without checking that it can be run, so binary_path is filled in
  // although neither probe starts.
  EngineStatus broken = get_engine_status(
      finder_of({{"kopia", temp / "not-executable"}, {"rclone", temp / "not-executable"}}));
  EXPECT_EQ(broken.version, "已安裝");
  EXPECT_EQ(broken.binary_path, (temp / "not-executable").string());
  EXPECT_EQ(broken.rclone_version, std::nullopt);

  EXPECT_EQ(
      dump_compact(Json(get_engine_status(finder_of({})))),
      R"({"engine":"fallback","version":"本機備援","binary_path":null,"rclone_version":null})");
}

TEST(EngineStatus, FindsTheRcloneTheBuildLinkedBesideUs) {
  EngineStatus status = get_engine_status();
  // An assertion that ends the test, because the next line dereferences the optional.
  ASSERT_TRUE(status.rclone_version) << "the build links rclone into binaries/";
  EXPECT_EQ(status.rclone_version->front(), 'v');
}

}  // namespace
}  // namespace hk
