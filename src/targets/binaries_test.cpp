#include "targets/binaries.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BinaryCandidates, TwelveInOrder) {
  std::vector<fs::path> expected = {
      "/work/desktop/binaries/kopia",      "/work/binaries/kopia",
      "/work/desktop/binaries/kopia.exe",  "/work/binaries/kopia.exe",
      "/app/bin/binaries/kopia",           "/app/bin/kopia",
      "/app/Resources/binaries/kopia",     "/app/Resources/kopia",
      "/app/bin/binaries/kopia.exe",       "/app/bin/kopia.exe",
      "/app/Resources/binaries/kopia.exe", "/app/Resources/kopia.exe"};
  EXPECT_EQ(binary_candidates("kopia", fs::path("/work"), fs::path("/app/bin")), expected);
  // Unknown folders drop their candidates, keeping the order of the rest.
  EXPECT_EQ(binary_candidates("kopia", std::nullopt, fs::path("/app/bin")),
            std::vector<fs::path>(expected.begin() + 4, expected.end()));
  EXPECT_EQ(binary_candidates("kopia", fs::path("/work"), std::nullopt),
            std::vector<fs::path>(expected.begin(), expected.begin() + 4));
}

// Runs `body` with the working directory set to `folder`, restoring it afterwards.
template <class Body>
void in_folder(const fs::path& folder, Body body) {
  fs::path before = fs::current_path();
  fs::current_path(folder);
  body();
  fs::current_path(before);
}

TEST(FindBinary, DevelopmentFolderWinsAndOnlyRegularFilesCount) {
  TempDir temp;
  const char* name = "hk-test-tool";
  testing::write_text(temp / "package.json", "{}");  // a development checkout
  testing::write_text(temp / "desktop" / "binaries" / name, "");
  testing::write_text(temp / "binaries" / name, "");
  in_folder(temp.path(), [&] {
    EXPECT_EQ(find_binary(name), fs::current_path() / "desktop" / "binaries" / name);
    fs::remove(temp / "desktop" / "binaries" / name);
    fs::create_directories(temp / "desktop" / "binaries" / name);  // a folder is no program
    EXPECT_EQ(find_binary(name), fs::current_path() / "binaries" / name);
    fs::remove(temp / "binaries" / name);
    EXPECT_EQ(find_binary(name), std::nullopt);
  });
}

// Outside a development checkout the working directory is whatever folder the user started
// from: a program there never replaces the shipped one.
TEST(FindBinary, TheWorkingDirectoryCountsOnlyInACheckout) {
  TempDir temp;
  const char* name = "hk-test-tool";
  for (const fs::path& folder : {temp / "desktop" / "binaries", temp / "binaries"})
    testing::write_text(folder / name, "");
  in_folder(temp.path(), [&] { EXPECT_EQ(find_binary(name), std::nullopt); });
  in_folder(temp / "desktop", [&] { EXPECT_EQ(find_binary(name), std::nullopt); });
  testing::write_text(temp / "package.json", "{}");
  in_folder(temp / "desktop",
            [&] { EXPECT_EQ(find_binary(name), fs::current_path() / "binaries" / name); });
}

TEST(FindBinary, ExecutableFolderIsKnown) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "harborkeep_unit_tests"));
}

}  // namespace
}  // namespace hk
