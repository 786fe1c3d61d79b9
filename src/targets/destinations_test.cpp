/*
 * Runs check_target and the write probe against real temporary folders, comparing the full
 * verdicts. The platform object is built by each test, so volumes roots can lie in a temporary
 * folder and both macOS and Linux rules run on one host. Cloud checks use the real rclone for its
 * actual answers and a recording program for the exact command line.
 */
#include "targets/destinations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/recording_program.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

struct Expect {
  bool ok;
  std::string message;
  std::optional<std::string> detail;
};

// The optionals are compared as such, so a missing detail and an empty one are different results.
void expect_result(const TargetCheckResult& got, const Expect& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.detail, want.detail);
}

// With a finder that finds nothing, the local and NAS rows also show that those checks work
// without rclone.
BinaryFinder no_programs() {
  return [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };
}

// The probe must leave no trace after success. A missing folder is reported with the system's text
// and not created on the way.
TEST(VerifyWritableDir, WritesAndRemovesTheProbe) {
  TempDir temp;
  ASSERT_TRUE(verify_writable_dir(temp.path()));
  EXPECT_FALSE(fs::exists(temp / ".tdw_write_probe"));

  auto missing = verify_writable_dir(temp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "目錄無法寫入：No such file or directory");
}

// A link with the probe's name points at a file with content; following it with O_TRUNC would
// empty that file. rfind with position 0 is a prefix test, used because the system's wording for a
// refused link is not pinned here.
TEST(VerifyWritableDir, NeverWritesThroughAPlantedLink) {
  TempDir temp;
  write_text(temp / "precious", "keep me");
  fs::create_symlink(temp / "precious", temp / ".tdw_write_probe");
  auto probe = verify_writable_dir(temp.path());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().rfind("目錄無法寫入：", 0), 0u);
  EXPECT_EQ(testing::read_text(temp / "precious"), "keep me");
}

// The macOS host takes temp/Volumes as its volumes root, so "Disk" plays a connected disk and
// "Gone" an unplugged one. "Volumes/Disk/Backups" has an existing parent that is not the root and
// may be created later. "Volumes/Gone" has an existing parent too, but that parent is the root, so
// it is refused.
TEST(CheckTarget, LocalRows) {
  TempDir temp;
  fs::path volumes = temp / "Volumes";
  fs::create_directories(volumes / "Disk");
  write_text(temp / "file", "x");
  auto host = platform::make_macos_platform(volumes);
  std::string t = temp.path().string();
  struct Case {
    std::string path;
    Expect want;
  } cases[] = {
      {"  \t", {false, "請輸入本機或外接硬碟備份路徑", std::nullopt}},
      {"  " + t + "  ", {true, "本機／外接硬碟目標可用且具備寫入權限", t}},
      {t + "/file", {false, "目標路徑存在但不是資料夾", t + "/file"}},
      {t + "/New Folder/",
       {true, "目標資料夾尚未建立，首次備份時將自動建立", "上層目錄可用：" + t}},
      {t + "/Volumes/Disk/Backups",
       {true, "目標資料夾尚未建立，首次備份時將自動建立", "上層目錄可用：" + t + "/Volumes/Disk"}},
      // An unplugged disk: its volume folder is gone, or it is the volume itself.
      {t + "/Volumes/Gone/Backups",
       {false, "找不到目標磁碟或上層目錄，請確認外接硬碟已連接", t + "/Volumes/Gone/Backups"}},
      {t + "/Volumes/Gone",
       {false, "找不到目標磁碟或上層目錄，請確認外接硬碟已連接", t + "/Volumes/Gone"}},
      {t + "/file/sub", {false, "找不到目標磁碟或上層目錄，請確認外接硬碟已連接", t + "/file/sub"}},
      {"relative-name-that-does-not-exist",
       {false, "無效的本機路徑格式", "relative-name-that-does-not-exist"}},
  };
  for (const auto& c : cases) {
    // The expectations sit in a helper, so a failure would point there; the trace adds the path of
    // the row.
    SCOPED_TRACE(c.path);
    expect_result(check_target("LOCAL", c.path, temp / "data", *host, no_programs()), c.want);
  }
}

// The same `nas` folder is accepted by the Linux host, which has `media` as a root, and rejected
// for its form by the macOS host. Form is checked before access: "share" gets the format message
// with that host's example, while the well-formed "/Volumes/hk-test-none" gets as far as the
// access message.
TEST(CheckTarget, NasRowsWithEachHostsExample) {
  TempDir temp;
  fs::path media = temp / "media";
  fs::create_directories(media / "NAS");
  write_text(media / "file", "x");
  auto linux_host = platform::make_linux_platform({{media}});
  auto mac_host = platform::make_macos_platform();
  std::string nas = (media / "NAS").string();
  std::string format_mac =
      "NAS 路徑格式不正確（Windows 請使用 \\\\主機\\共享資料夾，macOS 可用 /Volumes/共享名稱）";
  std::string format_linux =
      "NAS 路徑格式不正確（Windows 請使用 \\\\主機\\共享資料夾，Linux 可用 /mnt/共享名稱）";
  const char* unreachable = "無法存取指定的 NAS 路徑，請確認網路連線與 SMB 掛載權限";

  expect_result(check_target("nas", " ", "", *mac_host, no_programs()),
                {false, "請輸入 NAS (SMB) 共享路徑", std::nullopt});
  expect_result(check_target("nas", "share", "", *mac_host, no_programs()),
                {false, format_mac, "share"});
  expect_result(check_target("nas", "share", "", *linux_host, no_programs()),
                {false, format_linux, "share"});
  expect_result(check_target("nas", "/", "", *linux_host, no_programs()),
                {false, format_linux, "/"});
  // Accepted forms that do not lead to a readable folder.
  expect_result(check_target("nas", "\\\\nas\\share", "", *mac_host, no_programs()),
                {false, unreachable, "\\\\nas\\share"});
  expect_result(check_target("nas", "/Volumes/hk-test-none", "", *mac_host, no_programs()),
                {false, unreachable, "/Volumes/hk-test-none"});
  // A plain file under the root has an accepted form but cannot be listed, so it counts as
  // unreachable.
  expect_result(check_target("nas", (media / "file").string(), "", *linux_host, no_programs()),
                {false, unreachable, (media / "file").string()});
  // A share mounted under a volumes root is a NAS path on Linux only.
  expect_result(check_target("Nas", nas, "", *linux_host, no_programs()),
                {true, "區網 NAS 共享路徑連線成功且可寫入", nas});
  expect_result(check_target("nas", nas, "", *mac_host, no_programs()), {false, format_mac, nas});
}

TEST(CheckTarget, CloudRowsWithRealRclone) {
  TempDir temp;
  fs::path data = temp / "data";
  auto rclone = find_binary("rclone");
  ASSERT_TRUE(rclone) << "the build links rclone into binaries/";
  BinaryFinder real = [&](std::string_view) { return rclone; };
  auto host = platform::make_linux_platform({});
  const char* format = "雲端路徑須符合 rclone 格式（例如：gdrive:Harborkeep）";
  const char* unauthorised = "尚未授權或無法存取該雲端帳號，請點擊上方雲端按鈕完成登入授權";

  // These three are refused before a program is looked up or run: nothing typed, no colon, and a
  // leading hyphen that rclone would take for an option.
  expect_result(check_target("cloud", "  ", data, *host, real), {false, format, std::nullopt});
  expect_result(check_target("cloud", "gdrive", data, *host, real), {false, format, std::nullopt});
  expect_result(check_target("cloud", "--config:x", data, *host, real),
                {false, format, std::nullopt});
  expect_result(check_target("cloud", "gdrive:x", data, *host, no_programs()),
                {false, "尚未在 desktop/binaries/ 放置 rclone 執行檔", "預期遠端路徑：gdrive:x"});

  // Without our rclone.conf no remote exists, whatever the user's own rclone knows.
  auto none = check_target("cloud", "gdrive:Backups", data, *host, real);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, unauthorised);
  ASSERT_TRUE(none.detail);
  EXPECT_NE(none.detail->find("didn't find section in config file"), std::string::npos);

  // A remote of type "local" answers without network or sign-in. "deep/er" does not exist, yet the
  // check succeeds because only "disk:" is listed.
  write_text(data / "rclone.conf", "[disk]\ntype = local\n");
  expect_result(
      check_target("cloud", " disk:" + temp.path().string() + "/deep/er ", data, *host, real),
      {true, "雲端硬碟連線驗證成功（將透過 Kopia 進行端對端 AES-256 加密備份）",
       "雲端路徑：disk:" + temp.path().string() + "/deep/er"});
  auto unknown = check_target("cloud", "nope:x", data, *host, real);
  EXPECT_EQ(unknown.message, unauthorised);
  ASSERT_TRUE(unknown.detail);
  EXPECT_NE(unknown.detail->find("didn't find section in config file"), std::string::npos);

  // The file exists but may not be executed, so starting it fails. The detail is then the
  // program's path, since there is no rclone output to show.
  write_text(temp / "not-executable", "");
  BinaryFinder broken = [&](std::string_view) { return temp / "not-executable"; };
  expect_result(check_target("cloud", "disk:x", data, *host, broken),
                {false, "執行 rclone 失敗：Permission denied", (temp / "not-executable").string()});
}

TEST(CheckTarget, CloudListsOnlyTheRemoteWithOurConfig) {
  TempDir temp;
  testing::RecordingProgram rclone(temp / "rclone");
  // The scripted reply is exit code 1 with padded error text, which must arrive trimmed as "token
  // expired".
  rclone.answer("lsd-gdrive:", 1, "", "\n  token expired \n");
  BinaryFinder recorded = [&](std::string_view) { return rclone.path(); };
  auto result = check_target("cloud", "gdrive:Backups/Sub dir", temp / "data",
                             *platform::make_linux_platform({}), recorded);
  expect_result(result, {false, "尚未授權或無法存取該雲端帳號，請點擊上方雲端按鈕完成登入授權",
                         "token expired"});
  auto calls = rclone.calls();
  ASSERT_EQ(calls.size(), 1u);
  // "Backups/Sub dir" appears nowhere in the arguments, and exactly one call is made.
  std::vector<std::string> expected = {"lsd", "gdrive:", "--config",
                                       (temp / "data" / "rclone.conf").string()};
  EXPECT_EQ(calls[0].args, expected);
  // Compared with the real file of the test host, so the expectation holds whether or not that
  // host has it.
  EXPECT_EQ(calls[0].env.contains("RCLONE_CA_CERT"), fs::exists("/etc/ssl/cert.pem"));

  // Error text of a single blank trims to nothing and gives no detail instead of an empty one.
  rclone.answer("lsd-gdrive:", 1, "", " ");
  EXPECT_EQ(
      check_target("cloud", "gdrive:x", temp / "data", *platform::make_linux_platform({}), recorded)
          .detail,
      std::nullopt);
}
}  // namespace
}  // namespace hk
