/*
 * Runs the opener functions against real child processes: small shell scripts named like the host
 * openers, placed in a temporary folder at the front of PATH. A test calls open_folder or
 * open_link with an environment it builds itself, then asks recorded() which arguments the script
 * received. A "status" file beside the scripts chooses how they end. Both hosts are built
 * directly, so the macOS and Linux program names are exercised on whichever system runs the tests.
 */
#include "system/opener.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/script.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// Stand-ins for the openers, first on PATH: they record their arguments NUL-terminated (so a
// newline inside one shows) and exit with the number in "status" beside them.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Quoting "$@" keeps each argument whole, and printf repeats its format for each one. Without
    // a status file the script exits with 0; the word "kill" makes it end itself by signal 9, so
    // that no exit code exists.
    const char* body =
        "dir=$(dirname \"$0\")\n"
        "printf '%s\\0' \"$@\" > \"$dir/argv\"\n"
        "code=$(cat \"$dir/status\" 2>/dev/null || echo 0)\n"
        "[ \"$code\" = kill ] && kill -9 $$\n"
        "exit $code\n";
    write_script(bin / "xdg-open", body);
    write_script(bin / "open", body);
  }

  // Answers for PATH alone and reports every other variable as unset.
  platform::Environment env(std::string path) {
    return [path](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return path;
      return std::nullopt;
    };
  }
  platform::Environment path_env() { return env(bin.path().string() + ":/usr/bin:/bin"); }

  // The arguments of the last run, or nothing when the opener did not run.
  std::optional<std::vector<std::string>> recorded() {
    // The script creates argv on each run, so a missing file means that it never started.
    if (!fs::exists(bin / "argv")) return std::nullopt;
    std::string raw = read_text(bin / "argv");
    // Removing the record makes the next call report only a later run, so a stale one cannot pass
    // for it.
    fs::remove(bin / "argv");
    std::vector<std::string> args;
    // Each NUL closes one argument: "a\0b\0" gives "a" and "b", and an argument holding a newline
    // stays in one piece.
    for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(raw.substr(start, end - start));
    return args;
  }

  // The scripts and their records live in bin, apart from the paths under test in files.
  TempDir bin, files;
  std::unique_ptr<platform::Platform> linux_host = platform::make_linux_platform({});
  std::unique_ptr<platform::Platform> mac_host = platform::make_macos_platform();
};

using Args = std::vector<std::string>;

// Surrounding white space is dropped, the ideographic space U+3000 included, while a space inside
// the link stays. The scheme must match in lower case from the first character.
TEST_F(Opener, OnlyLinksThatBeginWithHttpsAreOpened) {
  struct Case {
    const char* url;
    std::optional<std::string> opened;
  } cases[] = {
      {"https://example.com/docs?q=1", "https://example.com/docs?q=1"},
      {"  https://example.com/a b \n", "https://example.com/a b"},
      {"\u3000https://example.com\u3000", "https://example.com"},
      {"http://example.com", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"Https://example.com", std::nullopt},
      {"https:/example.com", std::nullopt},
      {"https//example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"-https://example.com", std::nullopt},
      {"/usr/bin/xterm", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto opened = open_link(*linux_host, path_env(), c.url);
    if (c.opened) {
      ASSERT_TRUE(opened) << c.url << ": " << opened.error();
      EXPECT_EQ(recorded(), Args{*c.opened}) << c.url;
    } else {
      // Stops the test on an unexpected success, since error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(opened) << c.url;
      EXPECT_EQ(opened.error(), "僅允許開啟安全的 HTTPS 連結");
      EXPECT_EQ(recorded(), std::nullopt) << c.url << ": nothing may run";
    }
  }
}

TEST_F(Opener, FolderReachesTheOpenerAsOneAbsoluteArgument) {
  // One name gathers a leading dash, shell syntax, quotes, a wildcard and a newline. It can arrive
  // unchanged only if no shell splits or expands it on the way.
  fs::path hostile = files / "-rf; $(id) `id` \"q\" 'x' *\nnext line";
  fs::create_directories(hostile);
  write_text(hostile / "report.pdf", "%PDF");
  fs::create_directories(files / "-h");

  // The last case expects the working directory joined with the relative path as it stands, ".."
  // parts included, because the path is made absolute without being normalised.
  struct Case {
    fs::path given;
    fs::path opened;
  } cases[] = {
      {hostile, hostile},
      {hostile / "report.pdf", hostile},  // a file opens the folder that holds it
      // Relative to the working directory, and never mistaken for an option.
      {fs::relative(files / "-h", fs::current_path()),
       fs::current_path() / fs::relative(files / "-h", fs::current_path())},
  };
  for (const Case& c : cases) {
    auto opened = open_folder(*linux_host, path_env(), c.given.string());
    ASSERT_TRUE(opened) << c.given << ": " << opened.error();
    EXPECT_EQ(recorded(), Args{c.opened.string()}) << c.given;
  }
  ASSERT_TRUE(open_folder(*mac_host, path_env(), files.path().string()));
  EXPECT_EQ(recorded(), Args{files.path().string()}) << "macOS runs `open`";
}

TEST_F(Opener, Failures) {
  std::string missing = (files / "gone" / "photos").string();
  EXPECT_EQ(open_folder(*linux_host, path_env(), missing).error(), "找不到路徑：" + missing);
  EXPECT_EQ(open_folder(*linux_host, path_env(), "").error(), "找不到路徑：");
  // The explicit length 5 covers the NUL and "/etc"; without it the string would end at the NUL
  // and add nothing. The text before the NUL names an existing folder, so a check that stopped
  // there would accept the path.
  std::string with_nul = files.path().string() + std::string("\0/etc", 5);
  EXPECT_FALSE(open_folder(*linux_host, path_env(), with_nul));
  EXPECT_EQ(recorded(), std::nullopt);

  // The file stays in place, so both calls below end with code 4.
  write_text(bin / "status", "4");
  EXPECT_EQ(open_folder(*linux_host, path_env(), files.path().string()).error(),
            "開啟資料夾失敗（結束碼：4）");
  EXPECT_EQ(open_link(*linux_host, path_env(), "https://example.com").error(),
            "開啟連結失敗（結束碼：4）");
  write_text(bin / "status", "kill");
  EXPECT_EQ(open_link(*linux_host, path_env(), "https://example.com").error(),
            "開啟連結失敗（結束碼：signal 9 (Killed)）");

  // The first folder is absolute but holds no opener, and the second is skipped as relative, so
  // the lookup fails before anything runs.
  auto no_opener = env("/nonexistent:relative/bin");
  EXPECT_EQ(open_folder(*linux_host, no_opener, files.path().string()).error(),
            "無法啟動檔案總管：No such file or directory");
  EXPECT_EQ(open_link(*linux_host, no_opener, "https://example.com").error(),
            "無法啟動系統瀏覽器：No such file or directory");
}

TEST_F(Opener, SearchPathLookup) {
  TempDir other;
  write_text(other / "xdg-open", "not executable");
  // A folder with the program's name, which only the regular-file test rules out.
  fs::create_directories(other / "dir" / "xdg-open");
  // The search passes two empty entries, a relative one, a file without execute permission and a
  // folder before it reaches the real script.
  std::string path = "::relative:" + other.path().string() + ":" + (other / "dir").string() + ":" +
                     bin.path().string();
  EXPECT_EQ(find_on_path("xdg-open", env(path)), bin / "xdg-open");
  // With only the non-executable file to find, the result is nothing rather than a second-best
  // match.
  EXPECT_EQ(find_on_path("xdg-open", env(other.path().string())), std::nullopt);
}

}  // namespace
}  // namespace hk
