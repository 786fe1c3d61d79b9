/*
 * Runs the autostart switch against temporary folders and made-up environments, for both the macOS
 * and the Linux platform object. One helper covers the on and off cycle, and the platform tests
 * give it the expected path and the full file text. Further tests cover where the Linux entry
 * goes, how its command line is quoted, and what failures answer and log. The real login settings
 * are not touched, because each switched entry lies under a temporary folder or has no place at
 * all.
 */
#include "system/autostart.h"

#include <gtest/gtest.h>

#include <map>

#include "state/app_state.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The lambda owns a copy of the map, so the environment stays usable after the argument is gone. A
// name missing from the map reads as unset, which differs from set but empty.
platform::Environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Flattens each entry to its level and message, so that a whole log can be compared with a plain
// list.
std::vector<std::string> log_lines(AppState& state) {
  std::vector<std::string> lines;
  for (const LogEntry& entry : get_logs(state)) lines.push_back(entry.level + " " + entry.message);
  return lines;
}

const std::string kOnLine = "INFO 已開啟「開機靜默自啟動」（開機將自動常駐於選單列）";
const std::string kOffLine = "INFO 已關閉「開機靜默自啟動」";

// On twice rewrites the same entry and logs twice; off twice removes it and logs twice.
void expect_toggles(const platform::Platform& host, const platform::Environment& env,
                    const fs::path& program, const fs::path& entry, const std::string& contents) {
  // The application state gets a folder of its own, apart from the one that holds the entry.
  TempDir data;
  AppState state(data.path(), {});
  EXPECT_FALSE(autostart_enabled(host, env));
  // The second round finds the entry already there, so it shows that switching on again replaces
  // the contents rather than adding to them.
  for (int i = 0; i < 2; ++i) {
    auto on = set_autostart(state.logs, host, env, program, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_EQ(read_text(entry), contents);
    EXPECT_TRUE(autostart_enabled(host, env));
  }
  // The second round has nothing left to remove; that is still a success with the answer false.
  for (int i = 0; i < 2; ++i) {
    auto off = set_autostart(state.logs, host, env, program, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(entry));
  }
  // The whole log is compared, so an extra line, a missing one or a different order fails.
  EXPECT_EQ(log_lines(state), (std::vector{kOnLine, kOnLine, kOffLine, kOffLine}));
}

TEST(Autostart, MacWritesTheLaunchAgentWithTheProgramPathEscaped) {
  TempDir home;
  // The platform object is made directly instead of taken from the host, so the macOS path and
  // text can be checked on another system.
  auto host = platform::make_macos_platform();
  auto env = env_of({{"HOME", home.path()}});
  fs::path entry = home / "Library/LaunchAgents/com.harborkeep.app.plist";
  EXPECT_EQ(host->autostart_entry_path(env), entry);
  // The program path holds &, < and >, which must become XML entities in the property list, while
  // β stays as it is. The path need not exist, as it is only written into the entry.
  expect_toggles(*host, env, "/Applications/Harbor & Keep <β>.app/Contents/MacOS/harborkeep", entry,
                 R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.harborkeep.app</string>
    <key>ProgramArguments</key>
    <array>
        <string>/Applications/Harbor &amp; Keep &lt;β&gt;.app/Contents/MacOS/harborkeep</string>
        <string>--minimized</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
</dict>
</plist>
)");
}

TEST(Autostart, LinuxWritesAnXdgAutostartEntry) {
  TempDir home;
  auto host = platform::make_linux_platform({});
  // HOME is set as well, so finding the entry under cfg shows that XDG_CONFIG_HOME takes
  // precedence over the .config default.
  auto env = env_of({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "cfg"}});
  fs::path entry = home / "cfg/autostart/com.harborkeep.app.desktop";
  EXPECT_EQ(host->autostart_entry_path(env), entry);
  expect_toggles(*host, env, "/opt/Harbor Keep/harborkeep", entry,
                 "[Desktop Entry]\n"
                 "Type=Application\n"
                 "Name=Harborkeep\n"
                 "Exec=\"/opt/Harbor Keep/harborkeep\" --minimized\n"
                 "Icon=com.harborkeep.app\n"
                 "Terminal=false\n"
                 "X-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, LinuxEntryPlace) {
  auto host = platform::make_linux_platform({});
  EXPECT_EQ(host->autostart_entry_path(env_of({{"HOME", "/home/a"}})),
            fs::path("/home/a/.config/autostart/com.harborkeep.app.desktop"));
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  EXPECT_EQ(host->autostart_entry_path(env_of({{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "cfg"}})),
            fs::path("/home/a/.config/autostart/com.harborkeep.app.desktop"));
  // XDG_CONFIG_HOME is enough without HOME. With neither there is no place for the entry, and the
  // lookup gives none instead of a guessed path.
  EXPECT_EQ(host->autostart_entry_path(env_of({{"XDG_CONFIG_HOME", "/x"}})),
            fs::path("/x/autostart/com.harborkeep.app.desktop"));
  EXPECT_EQ(host->autostart_entry_path(env_of({})), std::nullopt);
}

TEST(Autostart, LinuxExecLineQuotesAsTheDesktopEntryFormatRequires) {
  auto host = platform::make_linux_platform({});
  // Traced for a"b: quoting gives a\"b, then the string escape gives a\\"b. A percent sign is
  // doubled because a single one starts a field code, yet it does not call for quotes. A line
  // break becomes a backslash and the letter n, which keeps the command on one line.
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/harborkeep", "/usr/bin/harborkeep"},
      {"/opt/a b/hk", R"("/opt/a b/hk")"},
      {"/opt/it's/hk", R"("/opt/it's/hk")"},
      // Quoting escapes " ` $ \ with a backslash; the string escapes then double every
      // backslash, so a literal backslash is four.
      {R"(/opt/a"b/hk)", R"("/opt/a\\"b/hk")"},
      {"/opt/$HOME`x`/hk", R"("/opt/\\$HOME\\`x\\`/hk")"},
      {R"(/opt/a\b/hk)", R"("/opt/a\\\\b/hk")"},
      {"/opt/100%/hk", "/opt/100%%/hk"},
      {"/opt/a=b/hk", R"("/opt/a=b/hk")"},
      {"/opt/line\nbreak/hk", R"("/opt/line\nbreak/hk")"},
      {"/opt/(x);|&<>~*?#/hk", R"("/opt/(x);|&<>~*?#/hk")"},
  };
  for (const Case& c : cases) {
    std::string entry = host->autostart_entry(c.program);
    // The leading line break and the trailing one anchor the match to a complete line, so leftover
    // text before or after the command would fail.
    EXPECT_NE(entry.find(std::string("\nExec=") + c.exec + " --minimized\n"), std::string::npos)
        << c.program << "\n"
        << entry;
  }
}

TEST(Autostart, FailuresLogNothing) {
  TempDir home, data;
  AppState state(data.path(), {});
  auto mac = platform::make_macos_platform();
  auto linux_host = platform::make_linux_platform({});
  auto no_home = env_of({});
  auto program = fs::path("/usr/bin/harborkeep");

  // Without HOME the entry has no place. The Linux call below passes false to show that switching
  // off reports this as well.
  EXPECT_EQ(set_autostart(state.logs, *mac, no_home, program, true).error(),
            "無法取得 macOS LaunchAgents 目錄");
  EXPECT_EQ(set_autostart(state.logs, *linux_host, no_home, program, false).error(),
            "無法取得 Linux autostart 目錄");
  EXPECT_FALSE(autostart_enabled(*mac, no_home));

  // HOME is set in this case, so the unknown program path is the only cause of failure.
  std::expected<fs::path, std::error_code> unknown =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(set_autostart(state.logs, *linux_host, env_of({{"HOME", home.path()}}), unknown, true)
                .error(),
            "無法取得執行檔路徑：No such file or directory");

  // The configuration folder is a file: the autostart folder cannot be made.
  write_text(home / "cfg", "");
  // The entry's parent would have to be made beneath a regular file, so creating the folders fails
  // before anything is written.
  EXPECT_EQ(set_autostart(state.logs, *linux_host, env_of({{"XDG_CONFIG_HOME", home / "cfg"}}),
                          program, true)
                .error(),
            "建立 autostart 目錄失敗：Not a directory");
  write_text(home / "Library", "");
  EXPECT_EQ(set_autostart(state.logs, *mac, env_of({{"HOME", home.path()}}), program, true).error(),
            "建立 LaunchAgents 目錄失敗：Not a directory");

  // A folder stands where the entry goes: it cannot be written, and turning off leaves it.
  TempDir other;
  auto env = env_of({{"XDG_CONFIG_HOME", other.path()}});
  // The autostart folder itself exists, so creating folders succeeds and the failure comes from
  // the write. The inner folder shows later that nothing below was removed.
  fs::create_directories(other / "autostart/com.harborkeep.app.desktop/keep");
  EXPECT_EQ(set_autostart(state.logs, *linux_host, env, program, true).error(),
            "寫入開機自啟設定失敗：Is a directory");
  // This has to be checked before the next call, because switching off logs a line even when the
  // folder stays.
  EXPECT_TRUE(get_logs(state).empty());
  // The call succeeds and answers false: a folder is not a regular file, so it does not count as
  // an entry.
  EXPECT_EQ(set_autostart(state.logs, *linux_host, env, program, false), false);
  EXPECT_TRUE(fs::exists(other / "autostart/com.harborkeep.app.desktop/keep"));
}

TEST(Autostart, RunningProgramPathIsThisExecutable) {
  auto program = running_program_path();
  ASSERT_TRUE(program);
  // The expected name is that of the test executable, so renaming the build target means changing
  // it here.
  EXPECT_EQ(program->filename(), "harborkeep_unit_tests");
}

}  // namespace
}  // namespace hk
