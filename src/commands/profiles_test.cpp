/*
 * Runs the profile commands against real files in a temporary folder and compares what they return
 * with what profiles.json and the activity log then hold. Tests start from an empty list, fill it
 * through add_profile and change single fields of a valid input to reach one rule at a time. Two
 * purge tests build a second AppState instead, to bring in profiles that did not pass
 * add_profile's checks. Refused commands are checked twice, for their error text and for leaving
 * the list or the file as it was.
 */
#include "commands/profiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "state/app_state.h"
#include "state/profiles_store.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The order of the fields matters: data is built from temp and state from data, and in the reverse
// order of destruction temp goes last.
class ProfileCommands : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path data = temp / "data";
  AppState state{data, {}};

  // A valid local input. No passphrase or repository_id is set, so add_profile neither uses the
  // keyring nor opens a repository. The profiles made from it share one destination, which is
  // allowed: only an equal source path counts as a duplicate.
  NewProfileInput input(std::string source, std::string name = "") {
    return {.name = name,
            .source_path = source,
            .target_type = "local",
            .target_path = (temp / "backups").string(),
            .schedule_mode = "smart",
            .interval_minutes = 60,
            .enabled = true};
  }
  // Needs at least one logged line, since back() on an empty list is undefined.
  std::string last_log() { return get_logs(state).back().message; }
  // Reads the file rather than the list in memory, so it shows what the next start would load. A
  // file that does not parse fails the test but lets it go on with an empty list.
  std::vector<BackupProfile> stored() {
    auto loaded = profiles_from_text(read_text(data / "profiles.json"));
    EXPECT_TRUE(loaded);
    return loaded.value_or(std::vector<BackupProfile>{});
  }
};

TEST_F(ProfileCommands, AddNamesTrimsAndLowerCases) {
  // A blank name falls back to the last folder of the source. "/Users/amy/Music/" gives "Music"
  // despite its closing slash, and "/" has no last folder, so it gets the fixed name.
  static const struct {
    const char* source;
    const char* name;
    const char* expected_name;
  } cases[] = {
      {"/Users/amy/Photos", "", "Photos"},
      {"/Users/amy/Music/", "  ", "Music"},
      {"/", "", "未命名資料夾"},
      {"  /Users/amy/Docs  ", " 我的文件 ", "我的文件"},
  };
  for (const auto& c : cases) {
    auto added = add_profile(state, input(c.source, c.name));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, c.expected_name) << c.source;
    // Only the white space around the source goes; the closing slash of "/Users/amy/Music/" is
    // stored as typed.
    EXPECT_EQ(added->source_path, std::string(trim(c.source)));
  }

  NewProfileInput mixed = input("/data/Mixed");
  mixed.target_type = "LoCaL";
  mixed.schedule_mode = "INTERVAL";
  // An interval of 0 is raised to 1 minute.
  mixed.interval_minutes = 0;
  mixed.target_path = "  " + mixed.target_path + "  ";
  auto added = add_profile(state, mixed);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->target_type, "local");
  EXPECT_EQ(added->schedule_mode, "interval");
  EXPECT_EQ(added->interval_minutes, 1u);
  EXPECT_EQ(added->target_path, (temp / "backups").string());
  EXPECT_TRUE(added->target_online);  // the folder can still be made inside the temp folder
  EXPECT_EQ(added->last_snapshot_at, std::nullopt);
  EXPECT_EQ(added->snapshot_count, 0u);
  // Seventeen digits: 14 for the date and time down to the second, then 3 for the milliseconds.
  EXPECT_TRUE(std::regex_match(added->id, std::regex(R"(prof-\d{17})")));
  // The offset must be written out as in +08:00; a time ending in "Z" would not match.
  EXPECT_TRUE(std::regex_match(
      added->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")));
  EXPECT_EQ(last_log(), "已新增保護資料夾：「Mixed」（來源：/data/Mixed → 目標：[local] " +
                            (temp / "backups").string() + "）");
  // Four from the table and the mixed-case one.
  EXPECT_EQ(stored().size(), 5u);
}

TEST_F(ProfileCommands, AddRejectsBlankPathsAndDuplicatesWithoutChanges) {
  ASSERT_TRUE(add_profile(state, input("/a/Photos")));
  // Counted after the first add, so the last check sees just the lines of the attempts below.
  size_t logs = get_logs(state).size();

  EXPECT_EQ(add_profile(state, input("   ")).error(), "來源資料夾路徑不可為空");
  NewProfileInput no_target = input("/a/Other");
  no_target.target_path = " \t";
  EXPECT_EQ(add_profile(state, no_target).error(), "備份目的地路徑不可為空");
  // The source is trimmed before it is compared, so spaces do not get a duplicate past the check.
  EXPECT_EQ(add_profile(state, input("  /a/Photos ")).error(),
            "這個路徑已經在保護清單中了，不需要重複加入");
  EXPECT_TRUE(add_profile(state, input("/a/Photos/")));  // a different text is not a duplicate

  EXPECT_EQ(get_profiles(state).size(), 2u);
  // The one new line belongs to "/a/Photos/", the single add here that succeeds.
  EXPECT_EQ(get_logs(state).size(), logs + 1);  // failures log nothing
}

TEST_F(ProfileCommands, ProfilesAddedInOneMillisecondGetDistinctIds) {
  std::set<std::string> ids;
  // Sources differ because a repeated one would be refused, leaving no profile to take an id from.
  // When two adds fall in the same millisecond, the second steps its id forward, from one ending
  // in 123 to 124, until it is free.
  for (int i = 0; i < 20; ++i) ids.insert(add_profile(state, input("/a/" + std::to_string(i)))->id);
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(ProfileCommands, UpdateKeepsWhatItMustAndClearsTheLimit) {
  BackupProfile p = *add_profile(state, input("/a/Photos", "Mine"));
  // A blank name means "keep the old one", while the other texts are trimmed or lower-cased and
  // replace what was there.
  UpdateProfileInput change{.profile_id = p.id,
                            .name = "  ",
                            .target_type = "NAS",
                            .target_path = " //nas/share ",
                            .schedule_mode = "Manual",
                            .interval_minutes = 0,
                            .max_snapshots = 5};
  auto updated = update_profile(state, change);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "Mine");
  EXPECT_EQ(updated->target_type, "nas");
  EXPECT_EQ(updated->target_path, "//nas/share");
  EXPECT_EQ(updated->schedule_mode, "manual");
  EXPECT_EQ(updated->interval_minutes, 1u);
  EXPECT_EQ(updated->max_snapshots, 5u);
  EXPECT_FALSE(updated->is_system_disk);
  EXPECT_EQ(updated->source_path, p.source_path);
  EXPECT_EQ(updated->created_at, p.created_at);
  EXPECT_EQ(last_log(), "已更新保護設定：「Mine」（模式：manual，間隔：1 分鐘）");

  // Unlike a blank name, an unset limit is not "leave alone": update_profile assigns max_snapshots
  // as given, so unset removes the 5.
  change.max_snapshots.reset();
  EXPECT_EQ(update_profile(state, change)->max_snapshots, std::nullopt);
  EXPECT_EQ(stored()[0].max_snapshots, std::nullopt);

  change.profile_id = "prof-none";
  EXPECT_EQ(update_profile(state, change).error(), "找不到指定的設定檔");
  // The id is still unknown here, yet the destination error is returned, because the path is
  // checked before the profile is looked up.
  change.target_path = "";
  EXPECT_EQ(update_profile(state, change).error(), "備份目的地路徑不可為空");
}

TEST_F(ProfileCommands, ExclusionsAreCleanedKeptUnlessGivenAndRefusedWhenUnsafe) {
  NewProfileInput in = input("/a/Photos");
  // Patterns are trimmed and blank ones dropped, so three entries become two; the slash after
  // node_modules stays.
  in.exclusions = {" *.iso ", "", "node_modules/"};
  BackupProfile p = *add_profile(state, in);
  EXPECT_EQ(p.exclusions, (std::vector<std::string>{"*.iso", "node_modules/"}));
  EXPECT_EQ(stored()[0].exclusions, p.exclusions);

  UpdateProfileInput change{.profile_id = p.id,
                            .name = "",
                            .target_type = "local",
                            .target_path = p.target_path,
                            .schedule_mode = "smart",
                            .interval_minutes = 60};
  // A caller that does not know the field leaves the patterns alone.
  EXPECT_EQ(update_profile(state, change)->exclusions, p.exclusions);
  // Patterns are checked before the list is touched, so a refused one leaves nothing to take back.
  change.exclusions = std::vector<std::string>{"../outside"};
  EXPECT_FALSE(update_profile(state, change));
  EXPECT_EQ(stored()[0].exclusions, p.exclusions);
  // An empty list is not the same as an unset one: it was given, so it clears the patterns.
  change.exclusions = std::vector<std::string>{};
  EXPECT_TRUE(update_profile(state, change)->exclusions.empty());
  // A profile without patterns is written without the key at all.
  EXPECT_EQ(read_text(data / "profiles.json").find("exclusions"), std::string::npos);

  in = input("/a/Other");
  in.exclusions = {"a\nb"};
  EXPECT_FALSE(add_profile(state, in));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ProfileCommands, ToggleTwiceReturnsAndLogsBothWords) {
  BackupProfile p = *add_profile(state, input("/a/Photos"));
  // The input starts enabled, so the first toggle pauses. The log word follows the new state, not
  // the old one.
  EXPECT_FALSE(toggle_profile(state, p.id)->enabled);
  EXPECT_EQ(last_log(), "已暫停自動排程：「Photos」");
  EXPECT_FALSE(stored()[0].enabled);
  EXPECT_TRUE(toggle_profile(state, p.id)->enabled);
  EXPECT_EQ(last_log(), "已啟用自動排程：「Photos」");
  EXPECT_EQ(toggle_profile(state, "nope").error(), "找不到指定的設定檔");
}

TEST_F(ProfileCommands, DeleteKeepsOrPurgesData) {
  BackupProfile keep = *add_profile(state, input("/a/One"));
  BackupProfile purge = *add_profile(state, input("/a/Two"));
  // The cloud profile points at a real folder in temp, so a purge that wrongly followed its path
  // would show as missing files.
  NewProfileInput cloud_input = input("/a/Three");
  cloud_input.target_type = "cloud";
  cloud_input.target_path = (temp / "cloudlike").string();  // a cloud target is never touched
  BackupProfile cloud = *add_profile(state, cloud_input);

  // Puts one file in each of the five places that purge_profile_data removes for a local target.
  auto make_data = [&](const BackupProfile& p, const fs::path& target) {
    write_text(data / "snapshots" / p.id / "index.json", "[]");
    write_text(data / "kopia-configs" / (p.id + ".config"), "{}");
    write_text(data / "kopia-repos" / p.id / "kopia.repository.f", "x");
    write_text(target / "TidewatchRepo" / p.id / "blob", "x");
    write_text(target / "Shorewatch" / p.id / "blob", "x");
  };
  for (const auto& p : {keep, purge}) make_data(p, temp / "backups");
  make_data(cloud, temp / "cloudlike");

  // An unset choice counts as no purge.
  ASSERT_TRUE(delete_profile(state, keep.id, std::nullopt));
  EXPECT_EQ(last_log(), "已停止保護「One」（已備份的歷史檔案仍安全保留）");
  EXPECT_TRUE(fs::exists(data / "snapshots" / keep.id));

  ASSERT_TRUE(delete_profile(state, purge.id, true));
  EXPECT_EQ(last_log(), "已移除「Two」並徹底清除其所有歷史備份檔以釋放硬碟空間");
  for (const fs::path& gone :
       {data / "snapshots" / purge.id, data / "kopia-configs" / (purge.id + ".config"),
        data / "kopia-repos" / purge.id, temp / "backups" / "TidewatchRepo" / purge.id,
        temp / "backups" / "Shorewatch" / purge.id})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // Both profiles share one destination, so the purge must remove the folder of one id and not the
  // parent that holds both.
  EXPECT_TRUE(fs::exists(temp / "backups" / "TidewatchRepo" / keep.id));

  ASSERT_TRUE(delete_profile(state, cloud.id, true));
  // For a cloud profile the purge still clears the data directory; only the destination is left
  // alone.
  EXPECT_FALSE(fs::exists(data / "snapshots" / cloud.id));
  EXPECT_TRUE(fs::exists(temp / "cloudlike" / "TidewatchRepo" / cloud.id / "blob"));

  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(delete_profile(state, keep.id, false).error(), "找不到指定的設定檔");
}

TEST_F(ProfileCommands, PurgeNeverFollowsAnIdOutOfItsFolders) {
  // Written by hand, since add_profile would not make such an id. Joined to data/snapshots, ".."
  // names the data directory itself, and a removal there would take profiles.json with it.
  write_text(data / "profiles.json",
             R"([{"id":"..","name":"evil","source_path":"/x","target_type":"local",)"
             R"("target_path":")" +
                 (temp / "backups").string() +
                 R"(","interval_minutes":1,"enabled":true,"created_at":"t","snapshot_count":0}])");
  AppState loaded(data, load_profiles(data).profiles);
  // Also makes data/snapshots exist, without which the path through ".." would lead nowhere and
  // the test would prove nothing.
  write_text(data / "snapshots" / "other" / "index.json", "[]");
  // The profile still leaves the list and the command succeeds; just the removal of files is
  // skipped.
  ASSERT_TRUE(delete_profile(loaded, "..", true));
  EXPECT_TRUE(fs::exists(data / "snapshots" / "other" / "index.json"));
  EXPECT_TRUE(fs::exists(data / "profiles.json"));
}

// The system reads a path up to its first NUL: such a destination names the folder before it.
TEST_F(ProfileCommands, PurgeNeverRemovesAPathHoldingANul) {
  write_text(temp / "Backups" / "thesis.docx", "years of work");
  BackupProfile profile{.id = "prof-1", .name = "x", .source_path = "/x", .target_type = "local"};
  // The NUL is added as a one-character string because a literal "\0/junk" would be read as empty.
  profile.target_path = (temp / "Backups").string() + std::string(1, '\0') + "/junk";
  AppState loaded(data, {profile});
  ASSERT_TRUE(delete_profile(loaded, "prof-1", true));
  EXPECT_EQ(read_text(temp / "Backups" / "thesis.docx"), "years of work");
}

// A change that cannot be written is taken back: otherwise it would vanish at the next start,
// or be written by some unrelated save later.
TEST_F(ProfileCommands, ASaveFailureTakesTheChangeBack) {
  ASSERT_TRUE(add_profile(state, input("/a/Photos")));
  ASSERT_TRUE(add_profile(state, input("/a/Music")));
  // The whole list as text, so one comparison covers the order and all the written fields of both
  // profiles.
  const std::string before = Json(get_profiles(state)).dump();
  // The first of two profiles: a failed delete must put it back at position 0, as adding it at the
  // end would change the text.
  const std::string id = get_profiles(state)[0].id;
  fs::remove_all(data);
  // With a file where the folder should be, the directory cannot be made, so all four commands
  // fail at their save, after the list has already changed.
  write_text(data, "not a folder");  // the data directory is now a file
  UpdateProfileInput update{.profile_id = id,
                            .name = "Renamed",
                            .target_type = "nas",
                            .target_path = "/mnt/nas",
                            .schedule_mode = "manual",
                            .interval_minutes = 5,
                            .max_snapshots = 3};
  // Held as functions so that each command runs inside the loop. The cases share one state, and
  // each starts from the same list because the one before it was taken back.
  struct {
    const char* name;
    std::function<std::string()> run;  // the command's error text
  } cases[] = {
      {"add", [&] { return add_profile(state, input("/a/More")).error(); }},
      {"update", [&] { return update_profile(state, update).error(); }},
      {"toggle", [&] { return toggle_profile(state, id).error(); }},
      {"delete", [&] { return delete_profile(state, id, false).error(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.run().starts_with("建立資料目錄失敗：")) << c.name;
    EXPECT_EQ(Json(get_profiles(state)).dump(), before) << c.name;
  }
}

}  // namespace
}  // namespace hk
