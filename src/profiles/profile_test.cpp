/*
 * Pins down the text written to profiles.json and what the readers accept or refuse. The cases
 * start from one sample profile, which is written out, changed as JSON where needed, and read
 * back. Stored profiles, new-profile arguments and update arguments are covered separately,
 * because they differ in which keys may be missing.
 */
#include "profiles/profile.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

// The values are picked to expose mistakes: target_online and is_system_disk are the opposite of
// what the reader sets, and the mode is not the default one. One optional is empty and the other
// filled, so both ways of writing them appear. The exclusions are left out and therefore empty.
BackupProfile sample() {
  return BackupProfile{
      .id = "prof-20261220101500123",
      .name = "照片",
      .source_path = "/Users/amy/Photos",
      .target_type = "local",
      .target_path = "/Volumes/Backup",
      .schedule_mode = "interval",
      .interval_minutes = 30,
      .enabled = true,
      .created_at = "2026-12-20T10:15:00.123+08:00",
      .last_snapshot_at = std::nullopt,
      .snapshot_count = 2,
      .max_snapshots = 10,
      .target_online = false,
      .is_system_disk = true,
  };
}

// Covers key order, two-space indents, unescaped non-ASCII text and the lack of a final newline.
// The computed fields are part of the text although the reader ignores them.
TEST(ProfilesFile, IsByteExact) {
  EXPECT_EQ(profiles_to_text({}), "[]");
  EXPECT_EQ(profiles_to_text({sample()}),
            "[\n"
            "  {\n"
            "    \"id\": \"prof-20261220101500123\",\n"
            "    \"name\": \"照片\",\n"
            "    \"source_path\": \"/Users/amy/Photos\",\n"
            "    \"target_type\": \"local\",\n"
            "    \"target_path\": \"/Volumes/Backup\",\n"
            "    \"schedule_mode\": \"interval\",\n"
            "    \"interval_minutes\": 30,\n"
            "    \"enabled\": true,\n"
            "    \"created_at\": \"2026-12-20T10:15:00.123+08:00\",\n"
            "    \"last_snapshot_at\": null,\n"
            "    \"snapshot_count\": 2,\n"
            "    \"max_snapshots\": 10,\n"
            "    \"target_online\": false,\n"
            "    \"is_system_disk\": true\n"
            "  }\n"
            "]");
}

TEST(ProfilesFile, ExclusionsAreWrittenOnlyWhenThereAreSome) {
  BackupProfile with = sample();
  with.exclusions = {"*.iso", "node_modules/"};
  std::string text = profiles_to_text({with});
  // The neighbouring lines are in the searched text on purpose: they fix the place of the key
  // between max_snapshots and target_online, not just its presence.
  EXPECT_NE(text.find("    \"max_snapshots\": 10,\n"
                      "    \"exclusions\": [\n"
                      "      \"*.iso\",\n"
                      "      \"node_modules/\"\n"
                      "    ],\n"
                      "    \"target_online\""),
            std::string::npos)
      << text;
  auto read = profiles_from_text(text);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].exclusions, with.exclusions);

  // Files written before the field, or with null, read as none; other types are refused.
  for (const char* value : {"", ",\"exclusions\":null"}) {
    // This entry also lacks schedule_mode, last_snapshot_at, max_snapshots and both computed
    // fields, and carries an unknown key holding an object. The tested piece brings its own
    // leading comma, so the JSON stays valid with or without it.
    auto old = profiles_from_text(
        std::string(R"([{"id":"p","name":"n","source_path":"/s","target_type":"local",)"
                    R"("target_path":"/t","interval_minutes":1,"enabled":true,)"
                    R"("created_at":"c","snapshot_count":0,"future_key":{"x":1})") +
        value + "}]");
    ASSERT_TRUE(old) << old.error();
    EXPECT_TRUE((*old)[0].exclusions.empty());
  }
  // The two values fail at different checks: the first is no array at all, the second is an array
  // with an item that is not text.
  for (const char* value : {R"("*.iso")", R"([1])"}) {
    Json json = Json(with);
    json["exclusions"] = parse_json_strict(value).value();
    auto bad = profile_from_json(json);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("exclusions"), std::string::npos) << bad.error();
  }
}

TEST(ProfilesFile, RoundTripsAndRecomputesDestinationFacts) {
  // The same profile twice, so this also shows that the reader does not refuse a repeated id.
  auto read = profiles_from_text(profiles_to_text({sample(), sample()}));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  const BackupProfile& p = (*read)[0];
  EXPECT_EQ(p.name, "照片");
  EXPECT_EQ(p.max_snapshots, 10u);
  // Never trusted from the file: recomputed whenever anyone looks.
  EXPECT_TRUE(p.target_online);
  // The sample was written with true here and false for target_online, so simply copying the
  // stored values would fail both checks.
  EXPECT_FALSE(p.is_system_disk);
}

// One stored profile with a change applied to its JSON.
std::string file_with(const std::function<void(Json&)>& change) {
  // Starting from the written form means the entry is readable until the change is applied, so a
  // refusal can be put down to that change. The array around it is needed because the reader takes
  // nothing else at the top level.
  Json entry = Json(sample());
  change(entry);
  return dump_pretty(Json::array({entry}));
}

TEST(ProfilesFile, LenientAndStrictReading) {
  static const struct {
    const char* what;
    std::function<void(Json&)> change;
    bool readable;
  } cases[] = {
      {"computed fields missing",
       [](Json& j) { j.erase("target_online"), j.erase("is_system_disk"); }, true},
      {"schedule_mode missing", [](Json& j) { j.erase("schedule_mode"); }, true},
      {"last_snapshot_at and max_snapshots missing",
       [](Json& j) { j.erase("last_snapshot_at"), j.erase("max_snapshots"); }, true},
      {"unknown key", [](Json& j) { j["colour"] = "blue"; }, true},
      {"computed fields of the wrong type", [](Json& j) { j["target_online"] = "yes"; }, true},
      {"snapshot_count missing", [](Json& j) { j.erase("snapshot_count"); }, false},
      {"id missing", [](Json& j) { j.erase("id"); }, false},
      {"enabled not a boolean", [](Json& j) { j["enabled"] = 1; }, false},
      {"negative interval", [](Json& j) { j["interval_minutes"] = -5; }, false},
      {"fractional interval", [](Json& j) { j["interval_minutes"] = 1.5; }, false},
      {"name null", [](Json& j) { j["name"] = nullptr; }, false},
      {"max_snapshots a string", [](Json& j) { j["max_snapshots"] = "10"; }, false},
  };
  // Only success or failure is compared here; the error texts are checked in other tests.
  for (const auto& c : cases)
    EXPECT_EQ(profiles_from_text(file_with(c.change)).has_value(), c.readable) << c.what;

  // The sample says "interval", so "smart" can come only from the default and not from a leftover
  // value.
  auto defaulted = profiles_from_text(file_with([](Json& j) { j.erase("schedule_mode"); }));
  ASSERT_TRUE(defaulted);
  EXPECT_EQ((*defaulted)[0].schedule_mode, "smart");
}

TEST(ProfilesFile, RepeatedKeyOrWrongShapeMakesTheWholeFileUnreadable) {
  std::string good = profiles_to_text({sample()});
  std::string repeated = good;
  // Puts a second "name" before the first one. The text is still well formed, and a lenient parser
  // would quietly keep just one of the two.
  repeated.insert(repeated.find("\"name\""), "\"name\": \"again\",\n    ");
  // Besides the repeated key: an object instead of an array, no content, a text cut off halfway,
  // and an array whose entry is not an object.
  for (const std::string& text : {repeated, std::string("{}"), std::string(""),
                                  good.substr(0, good.size() / 2), std::string("[1]")})
    EXPECT_FALSE(profiles_from_text(text)) << text;
}

TEST(ProfileInputs, DefaultsAndErrorsNameTheField) {
  // The empty name and the unknown key "extra" are both accepted, since the reader looks at types
  // and not at content.
  Json input = {{"name", ""},          {"source_path", "/a"},   {"target_type", "local"},
                {"target_path", "/b"}, {"interval_minutes", 5}, {"enabled", true},
                {"extra", 1}};
  auto read = new_profile_input_from_json(input);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schedule_mode, "smart");

  // The same input has just been read successfully, so the failure can only come from the key
  // removed here.
  input.erase("enabled");
  auto missing = new_profile_input_from_json(input);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("enabled"), std::string::npos);

  // An interval of 0 is a valid unsigned number and passes. Neither max_snapshots nor exclusions
  // is given, which the update reader allows.
  Json update = {{"profile_id", "p"},         {"name", "n"},
                 {"target_type", "nas"},      {"target_path", "/n"},
                 {"schedule_mode", "manual"}, {"interval_minutes", 0}};
  auto changed = update_profile_input_from_json(update);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->max_snapshots);  // missing means "no limit"
  update.erase("schedule_mode");         // required here, unlike in a new profile
  EXPECT_FALSE(update_profile_input_from_json(update));
}

}  // namespace
}  // namespace hk
