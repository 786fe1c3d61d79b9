/*
 * Runs loading and saving on real files in temporary directories, partly through the profile
 * commands. The tests cover a first start without a file, an unreadable file that must survive the
 * next saves, and the write-back of one profile's check time.
 */
#include "state/profiles_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/profiles.h"
#include "state/app_state.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sorted because directory_iterator promises no order and the tests index into the result.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProfileStore, MissingFileLoadsEmptyAndFirstSaveWritesBrackets) {
  TempDir temp;
  LoadedProfiles loaded = load_profiles(temp.path());
  EXPECT_TRUE(loaded.profiles.empty());
  EXPECT_FALSE(loaded.file_unreadable);
  // This "data" folder does not exist yet, so the save has to create it.
  AppState state(temp / "data", {});
  ASSERT_TRUE(save_profiles_to_disk(state));
  EXPECT_EQ(read_text(temp / "data" / "profiles.json"), "[]");
  EXPECT_EQ(entries(temp / "data"), std::vector<fs::path>{"profiles.json"});  // no temporary left
}

TEST(ProfileStore, UnreadableFileIsKeptAsideBeforeTheNextSave) {
  TempDir temp;
  // The comma before the closing brace makes the whole text invalid JSON.
  const std::string typo = R"([{"id": "prof-1", "name": "x",}])";
  write_text(temp / "profiles.json", typo);
  LoadedProfiles loaded = load_profiles(temp.path());
  EXPECT_TRUE(loaded.profiles.empty());
  ASSERT_TRUE(loaded.file_unreadable);
  EXPECT_EQ(read_text(temp / "profiles.json"), typo);  // loading never rewrites

  AppState state(temp.path(), {});
  // Set by hand, since load_profiles() only returns its flag and knows no AppState.
  state.profiles_file_unreadable = true;
  NewProfileInput input{.name = "",
                        .source_path = "/a/Photos",
                        .target_type = "local",
                        .target_path = (temp / "t").string(),
                        .schedule_mode = "smart",
                        .interval_minutes = 60,
                        .enabled = true};
  // Adding a profile saves the list, and that save must move the broken file aside first.
  ASSERT_TRUE(add_profile(state, input));
  auto names = entries(temp.path());
  ASSERT_EQ(names.size(), 2u);
  // "profiles.json" is a prefix of the kept file's name and therefore sorts before it.
  EXPECT_EQ(names[0], "profiles.json");
  EXPECT_TRUE(names[1].string().starts_with("profiles.json.unreadable-")) << names[1];
  EXPECT_EQ(read_text(temp / names[1]), typo);

  // Only the first save moves the original; later saves simply replace the file.
  input.source_path = "/a/Music";
  ASSERT_TRUE(add_profile(state, input));
  // A third entry would mean that the flag survived the first save and a good file was moved
  // aside.
  EXPECT_EQ(entries(temp.path()).size(), 2u);
  EXPECT_EQ(load_profiles(temp.path()).profiles.size(), 2u);
}

TEST(ProfileStore, LastCheckedWriteBackTouchesOnlyThatProfile) {
  TempDir temp;
  AppState state(temp.path(), {});
  for (const char* source : {"/a/One", "/a/Two"})
    ASSERT_TRUE(add_profile(state, {.name = "",
                                    .source_path = source,
                                    .target_type = "local",
                                    .target_path = "/t",
                                    .schedule_mode = "smart",
                                    .interval_minutes = 1,
                                    .enabled = true}));
  // Profiles keep the order in which they were added, so index 1 is "/a/Two".
  std::string id = get_profiles(state)[1].id;
  update_profile_last_checked(state, id, "2026-12-20T10:00:00+08:00");
  // An id without a profile must change neither entry, although the list is saved again.
  update_profile_last_checked(state, "prof-missing", "2026-12-20T11:00:00+08:00");
  // Read back from disk, which also proves that the write-back was saved.
  auto stored = load_profiles(temp.path()).profiles;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].last_snapshot_at, std::nullopt);
  EXPECT_EQ(stored[1].last_snapshot_at, "2026-12-20T10:00:00+08:00");
}

}  // namespace
}  // namespace hk
