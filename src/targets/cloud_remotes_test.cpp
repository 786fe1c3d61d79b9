/*
 * Checks remote naming, provider lookup, client choice, list parsing and the browser sign-in. The
 * pure functions run through tables of rows; sign-in runs a shell script in place of rclone, which
 * leaves its arguments and certificate variable in files beside itself for the test to read back.
 * Only the data directory listing test needs a real rclone, at /usr/bin/rclone. Steps within one
 * sign-in test build on the files earlier steps left behind, so their order matters.
 */
#include "targets/cloud_remotes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "state/app_state.h"
#include "testing/script.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// The lambda owns a copy of the map, so the environment stays usable after the caller's map is
// gone. A missing name answers nullopt while a name set to "" answers an empty string; the client
// pair rules turn on that difference.
platform::Environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// getline drops the newline, so the final newline of the recording adds no extra element, while an
// empty argument still shows up as an empty line. An argument that itself holds a newline would
// come back as two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Filtering has to come before the leading hyphens are dropped: "- -a" first becomes "--a" and
// then "a", whereas stripping first would leave "-a" once the space is gone. A non-ASCII letter
// vanishes with all its bytes, so "naïve café" gives "navecaf". When nothing survives, as with
// "---" or purely Chinese text, the rclone type is the name.
TEST(CloudRemoteName, KeepsOnlyAsciiLettersDigitsUnderscoreAndHyphen) {
  struct Case {
    const char* requested;
    const char* type;
    const char* expected;
  } cases[] = {
      {"  my-drive_01  ", "drive", "my-drive_01"},
      {"Work Drive", "drive", "WorkDrive"},
      {"a\"b'c`d", "drive", "abcd"},
      {"[gdrive]", "drive", "gdrive"},
      {"key=value", "onedrive", "keyvalue"},
      {"one\ntwo\r\nthree", "drive", "onetwothree"},
      {"naïve café", "dropbox", "navecaf"},
      {"我的雲端硬碟 ！", "drive", "drive"},
      {"", "onedrive", "onedrive"},
      {" \t\n ", "dropbox", "dropbox"},
      // rclone would read a leading hyphen as an option of its own.
      {"--config", "drive", "config"},
      {"-x-y", "drive", "x-y"},
      {"---", "dropbox", "dropbox"},
      {"- -a", "drive", "a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cloud_remote_name(c.requested, c.type), c.expected) << c.requested;
}

// Three spellings lead to the same "drive" type and scope. Lookup is case-sensitive, which is why
// "GDrive" finds nothing here although a sign-in with that text works.
TEST(CloudProviders, AcceptsTheTableOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> type;
    std::vector<std::string> options;
  } cases[] = {
      {"drive", "drive", {"scope=drive.file"}},
      {"gdrive", "drive", {"scope=drive.file"}},
      {"google", "drive", {"scope=drive.file"}},
      {"onedrive", "onedrive", {"config_type=onedrive"}},
      {"dropbox", "dropbox", {}},
      {"box", std::nullopt, {}},
      {"local", std::nullopt, {}},
      {"GDrive", std::nullopt, {}},  // callers lower-case first
  };
  for (const Case& c : cases) {
    auto provider = find_cloud_provider(c.text);
    // Both sides must agree on having a value before either is dereferenced below; ASSERT leaves
    // the test at the first mismatch, so later rows do not run then.
    ASSERT_EQ(provider.has_value(), c.type.has_value()) << c.text;
    if (!provider) continue;
    EXPECT_EQ(provider->rclone_type, *c.type);
    EXPECT_EQ(provider->options, c.options);
  }
}

// One variable that is set, even to a blank, switches the built-in client off. Two blank variables
// are therefore a way to sign in with no client of our own. With a built-in pair at hand, an id
// that is not UTF-8 next to the secret "s" is half a pair and gives nothing, while two such values
// both count as unset and bring the built-in pair back.
TEST(CloudClientPair, EnvironmentThenBuiltInGoogleClient) {
  const ClientPair built_in{"built-in-id", "built-in-secret"};
  // The byte 0xff occurs in no valid UTF-8 text. It must end the literal, because a hex escape
  // swallows every hex digit that follows it.
  const std::string bad_utf8 = "id\xff";
  struct Case {
    const char* name;
    ClientSettings settings;
    std::map<std::string, std::string> env;
    // Whether the row's build offers the Google pair. Most rows leave it true to show that the
    // pair is held back when it should be.
    bool has_built_in;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"google, nothing set: built-in",
       ClientSettings::google_drive,
       {},
       true,
       std::pair{"built-in-id", "built-in-secret"}},
      {"google, nothing set, build has none: no pair",
       ClientSettings::google_drive,
       {},
       false,
       std::nullopt},
      {"google, both set: trimmed",
       ClientSettings::google_drive,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", "  my-id \n"},
        {"HARBORKEEP_GDRIVE_CLIENT_SECRET", "\tmy-secret"}},
       true,
       std::pair{"my-id", "my-secret"}},
      {"google, both blank: neither env nor built-in",
       ClientSettings::google_drive,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", " "}, {"HARBORKEEP_GDRIVE_CLIENT_SECRET", ""}},
       true,
       std::nullopt},
      {"google, id only: no pair",
       ClientSettings::google_drive,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", "my-id"}},
       true,
       std::nullopt},
      {"google, secret only: no pair",
       ClientSettings::google_drive,
       {{"HARBORKEEP_GDRIVE_CLIENT_SECRET", "my-secret"}},
       true,
       std::nullopt},
      {"google, id not UTF-8 counts as unset: half a pair",
       ClientSettings::google_drive,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", bad_utf8}, {"HARBORKEEP_GDRIVE_CLIENT_SECRET", "s"}},
       true,
       std::nullopt},
      {"google, both not UTF-8: as unset, built-in",
       ClientSettings::google_drive,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", bad_utf8}, {"HARBORKEEP_GDRIVE_CLIENT_SECRET", bad_utf8}},
       true,
       std::pair{"built-in-id", "built-in-secret"}},
      {"onedrive, nothing set: no pair (never the Google one)",
       ClientSettings::onedrive,
       {},
       true,
       std::nullopt},
      {"onedrive, both set",
       ClientSettings::onedrive,
       {{"HARBORKEEP_ONEDRIVE_CLIENT_ID", "od-id"},
        {"HARBORKEEP_ONEDRIVE_CLIENT_SECRET", "od-secret"}},
       true,
       std::pair{"od-id", "od-secret"}},
      {"onedrive ignores the Google variables",
       ClientSettings::onedrive,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", "g"}, {"HARBORKEEP_GDRIVE_CLIENT_SECRET", "g"}},
       true,
       std::nullopt},
      {"dropbox never has a pair",
       ClientSettings::none,
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", "g"}, {"HARBORKEEP_GDRIVE_CLIENT_SECRET", "g"}},
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto pair = cloud_client_pair(c.settings, env_of(c.env),
                                  c.has_built_in ? std::optional(built_in) : std::nullopt);
    ASSERT_EQ(pair.has_value(), c.expected.has_value()) << c.name;
    if (!pair) continue;
    EXPECT_EQ(pair->id, c.expected->first) << c.name;
    EXPECT_EQ(pair->secret, c.expected->second) << c.name;
  }
}

// The outcome depends on the build's configuration, not on the environment: a build given a Google
// client fails here.
TEST(CloudClientPair, BuildWithoutGoogleClientHasNone) {
  // This build is configured without one (the CMake cache settings default to empty).
  EXPECT_FALSE(built_in_google_client().has_value());
}

// Five line shapes in one input: a CRLF ending is trimmed off "drive", the line without a colon
// and the empty line are skipped, blanks around "nas" and "local" go, and "odd:" is kept with an
// empty provider. That leaves three remotes.
TEST(CloudRemoteList, ParsesNamesAndTypesInOrder) {
  auto remotes = parse_remote_list("zeta:  drive\r\nno colon here\n\n  nas :  local  \nodd:\n");
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0].name, "zeta");
  EXPECT_EQ(remotes[0].provider, "drive");
  EXPECT_EQ(remotes[1].name, "nas");
  EXPECT_EQ(remotes[1].provider, "local");
  EXPECT_EQ(remotes[2].name, "odd");
  EXPECT_EQ(remotes[2].provider, "");
  // The conversion goes through the to_json overload for CloudRemoteInfo, so this pins the key
  // names its readers see.
  Json json = remotes[1];
  EXPECT_EQ(json.dump(), R"({"name":"nas","provider":"local"})");
}

// The "local" type needs no sign-in, so `config create` finishes unattended. The remotes are
// created as "work" then "archive" but expected the other way round: the order is the one rclone
// prints, not the order of creation.
TEST(CloudRemoteList, ReadsTheDataDirectoryConfigurationThroughRclone) {
  const fs::path rclone = "/usr/bin/rclone";
  ASSERT_TRUE(fs::exists(rclone)) << "Debian's rclone is needed";
  TempDir data;
  auto none = read_cloud_remotes(rclone, data.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no rclone.conf: empty list";

  for (const char* name : {"work", "archive"}) {
    Command create(rclone);
    create.arg("config")
        .arg("create")
        .arg(name)
        .arg("local")
        .arg("--config")
        .arg((data / "rclone.conf").string());
    auto created = run_command(create);
    ASSERT_TRUE(created && created->success()) << (created ? created->err : "");
  }
  auto remotes = read_cloud_remotes(rclone, data.path());
  ASSERT_TRUE(remotes);
  ASSERT_EQ(remotes->size(), 2u);
  EXPECT_EQ((*remotes)[0].name, "archive");
  EXPECT_EQ((*remotes)[0].provider, "local");
  EXPECT_EQ((*remotes)[1].name, "work");

  // The data directory holds two remotes by now, so an empty list from here on cannot be explained
  // by a missing rclone.conf.
  EXPECT_TRUE(read_cloud_remotes(std::nullopt, data.path())->empty()) << "no rclone: empty list";
  TempDir bin;
  // The script prints a well-formed remote line before it exits with 1, which proves that the
  // output of a failing rclone is discarded instead of parsed.
  auto failing = write_script(bin / "rclone", "echo 'bad: drive'; exit 1\n");
  EXPECT_TRUE(read_cloud_remotes(failing, data.path())->empty()) << "rclone fails: empty list";
  // A path that was never created cannot be started at all. That is an error with the system's
  // text, unlike an rclone that ran and failed.
  auto broken = read_cloud_remotes(bin / "missing-rclone", data.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "查詢雲端帳號失敗：No such file or directory");
}

// A stand-in rclone that records its arguments (one per line) and RCLONE_CA_CERT, prints
// the file "stderr" beside it to standard error and exits with the number in "status".
class SignIn : public ::testing::Test {
 protected:
  // `bin` must be declared before `rclone`, whose initializer writes the script into it.
  // googletest builds a new fixture for each test, so no recording or status file carries over
  // from another test.
  TempDir bin, data, ca;
  // The script finds its folder from $0, so the files land beside it whatever the working
  // directory is. `${RCLONE_CA_CERT-unset}` writes "unset" only for a variable that is absent; one
  // set to "" would record an empty file. Without a "status" file cat fails and echo supplies 0,
  // so a sign-in succeeds by default.
  fs::path rclone = write_script(bin / "rclone",
                                 "dir=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$@\" > \"$dir/argv\"\n"
                                 "printf '%s' \"${RCLONE_CA_CERT-unset}\" > \"$dir/ca\"\n"
                                 "[ -f \"$dir/stderr\" ] && cat \"$dir/stderr\" >&2\n"
                                 "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n");

  // The defaults keep the test host out: no variables of the real environment, no built-in client,
  // and a certificate path in a temporary folder in place of the system's, absent until a test
  // writes it.
  CloudSignInSetup setup(std::map<std::string, std::string> env = {},
                         std::optional<ClientPair> built_in = std::nullopt) {
    return CloudSignInSetup{.rclone = rclone,
                            .env = env_of(std::move(env)),
                            .built_in_google = std::move(built_in),
                            .ca_cert = ca.path() / "cert.pem"};
  }
  // Each run overwrites the recording, so this shows the latest run only, and it fails to reflect
  // anything when rclone was not started.
  std::vector<std::string> argv() { return lines_of(read_text(bin / "argv")); }
};

// The fixed order is name, type, the provider's options, the client pair, then --config. The blank
// Google variables of the third row suppress the built-in pair, and the OneDrive row without
// variables does not borrow it. "od" can be requested twice without a suffix because the script
// never writes an rclone.conf.
TEST_F(SignIn, BuildsTheCommandLinePerProvider) {
  std::string config = (data / "nested" / "rclone.conf").string();
  struct Case {
    const char* provider;
    const char* remote;
    std::map<std::string, std::string> env;
    std::optional<ClientPair> built_in;
    std::string expected_name;
    std::vector<std::string> expected_argv;
  } cases[] = {
      {"GDrive",
       "Work Drive!",
       {},
       std::nullopt,
       "WorkDrive",
       {"config", "create", "WorkDrive", "drive", "scope=drive.file", "--config", config}},
      {"google",
       "",
       {},
       ClientPair{"b-id", "b-secret"},
       "drive",
       {"config", "create", "drive", "drive", "scope=drive.file", "client_id=b-id",
        "client_secret=b-secret", "--config", config}},
      {"drive",
       "g",
       {{"HARBORKEEP_GDRIVE_CLIENT_ID", " "}, {"HARBORKEEP_GDRIVE_CLIENT_SECRET", " "}},
       ClientPair{"b-id", "b-secret"},
       "g",
       {"config", "create", "g", "drive", "scope=drive.file", "--config", config}},
      {"OneDrive",
       "od",
       {{"HARBORKEEP_ONEDRIVE_CLIENT_ID", "o-id"}, {"HARBORKEEP_ONEDRIVE_CLIENT_SECRET", "o-s"}},
       std::nullopt,
       "od",
       {"config", "create", "od", "onedrive", "config_type=onedrive", "client_id=o-id",
        "client_secret=o-s", "--config", config}},
      {"onedrive",
       "od",
       {},
       ClientPair{"b-id", "b-secret"},
       "od",
       {"config", "create", "od", "onedrive", "config_type=onedrive", "--config", config}},
      {"DROPBOX",
       "Box 1",
       {},
       ClientPair{"b-id", "b-secret"},
       "Box1",
       {"config", "create", "Box1", "dropbox", "--config", config}},
  };
  for (const Case& c : cases) {
    auto name =
        sign_in_cloud_remote(setup(c.env, c.built_in), data / "nested", c.provider, c.remote);
    ASSERT_TRUE(name) << c.provider << ": " << name.error();
    EXPECT_EQ(*name, c.expected_name);
    EXPECT_EQ(argv(), c.expected_argv) << c.provider;
  }
  EXPECT_TRUE(fs::is_directory(data / "nested")) << "the configuration's folder is made";
}

// A second account of the same provider, or a name already given, never replaces the remote
// the first account's profiles use.
TEST_F(SignIn, NeverReplacesAnExistingRemote) {
  // The script prints nothing to standard output, so the taken names can only come from the text
  // of rclone.conf, including the header with blanks around "[od]". A request that filters to
  // nothing becomes "drive"; with [drive] and [drive-2] present it goes on to "drive-3". In the
  // last row only "drive-2" is taken, so plain "drive" is used.
  struct {
    const char* existing;  // rclone.conf
    const char* provider;
    const char* requested;
    const char* name;
  } cases[] = {
      {"[drive]\ntype = drive\n", "drive", "我的雲端硬碟", "drive-2"},
      {"[drive]\ntype = drive\n\n[drive-2]\ntype = drive\n", "gdrive", "", "drive-3"},
      {"[WorkDrive]\ntype = drive\n", "drive", "Work Drive", "WorkDrive-2"},
      {" [od] \ntype = onedrive\n", "onedrive", "od", "od-2"},
      {"[drive-2]\ntype = drive\n", "drive", "", "drive"},
  };
  for (const auto& c : cases) {
    write_text(data / "rclone.conf", c.existing);
    auto name = sign_in_cloud_remote(setup(), data.path(), c.provider, c.requested);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, c.name) << c.existing;
    // Index 2 is NAME, after "config" and "create". Checking it shows that rclone was given the
    // same free name the caller got back.
    EXPECT_EQ(argv().at(2), c.name) << c.existing;
  }
}

// The two calls are identical and only the file appears between them, so its existence has to be
// looked up at each sign-in and not remembered.
TEST_F(SignIn, SetsTheCertificateOnlyWhileTheFileExists) {
  ASSERT_TRUE(sign_in_cloud_remote(setup(), data.path(), "dropbox", ""));
  EXPECT_EQ(read_text(bin / "ca"), "unset");
  write_text(ca / "cert.pem", "certificates");
  ASSERT_TRUE(sign_in_cloud_remote(setup(), data.path(), "dropbox", ""));
  EXPECT_EQ(read_text(bin / "ca"), (ca / "cert.pem").string());
}

TEST_F(SignIn, FailureMessages) {
  auto missing =
      sign_in_cloud_remote(CloudSignInSetup{.env = env_of({})}, data.path(), "drive", "");
  EXPECT_EQ(missing.error(), "找不到 rclone 執行檔，請先確認 desktop/binaries/rclone 已安裝");

  auto unsupported = sign_in_cloud_remote(setup(), data.path(), "Box.COM", "x");
  EXPECT_EQ(unsupported.error(), "目前不支援一鍵授權此雲端類型：box.com");
  // This has to stay ahead of the runs below, since the first of them leaves an argv file behind.
  EXPECT_FALSE(fs::exists(bin / "argv")) << "nothing runs for an unsupported provider";

  // Exit code 1 with nothing on standard error selects the general message about a cancelled or
  // timed-out sign-in.
  write_text(bin / "status", "1");
  auto cancelled = sign_in_cloud_remote(setup(), data.path(), "drive", "x");
  EXPECT_EQ(cancelled.error(), "雲端授權未完成：使用者取消或連線逾時");

  // The status file still says 1. Now that there is error text, it replaces the general message:
  // trimmed, and with the invalid byte 0xff turned into U+FFFD so the message is valid UTF-8.
  write_text(bin / "stderr", "  Failed to configure token: access_denied \xff\n");
  auto refused = sign_in_cloud_remote(setup(), data.path(), "drive", "x");
  EXPECT_EQ(refused.error(), "雲端授權未完成：Failed to configure token: access_denied \uFFFD");

  // Only the program path changes, so the different message comes from failing to start rclone,
  // not from its exit code.
  CloudSignInSetup unstartable = setup();
  unstartable.rclone = bin / "no-such-rclone";
  auto broken = sign_in_cloud_remote(unstartable, data.path(), "drive", "x");
  EXPECT_EQ(broken.error(), "啟動雲端授權程序失敗：No such file or directory");
}

// Three sign-ins give three pairs of entries, in order. The start line shows the provider as typed
// ("GDrive", "Mega"), while the refusal shows it lower-cased ("mega"). The success line names the
// remote actually created: "我的 Drive" filters down to "Drive".
TEST_F(SignIn, CommandLogsStartAndOutcome) {
  AppState state(data.path(), {});
  auto name =
      connect_cloud_provider_with(state.logs, state.data_dir, setup(), "GDrive", "我的 Drive");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Drive");
  write_text(bin / "status", "2");
  auto failed = connect_cloud_provider_with(state.logs, state.data_dir, setup(), "dropbox", "");
  EXPECT_EQ(failed.error(), "雲端授權未完成：使用者取消或連線逾時");
  auto unsupported = connect_cloud_provider_with(state.logs, state.data_dir, setup(), "Mega", "");

  std::vector<std::pair<std::string, std::string>> logged;
  for (const LogEntry& entry : get_logs(state)) logged.emplace_back(entry.level, entry.message);
  // The whole list is compared, so an additional entry or a changed order fails as well as a wrong
  // text.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "正在開啟瀏覽器進行雲端授權（GDrive）..."},
      {"SUCCESS", "雲端帳號「Drive」授權連線成功！"},
      {"INFO", "正在開啟瀏覽器進行雲端授權（dropbox）..."},
      {"WARN", "雲端授權未完成：雲端授權未完成：使用者取消或連線逾時"},
      {"INFO", "正在開啟瀏覽器進行雲端授權（Mega）..."},
      {"WARN", "雲端授權未完成：目前不支援一鍵授權此雲端類型：mega"},
  };
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace hk
