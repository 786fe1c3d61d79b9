/*
 * Pins down the bridge rules with literal inputs, without a window or a web view. Most tests run a
 * table of accepted and refused inputs through one function and print the offending input on
 * failure, so a new case is usually one more row. Results are checked with ASSERT_TRUE before they
 * are dereferenced, or read through value_or with a fallback that the expected value differs from.
 */
#include "shell/page_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hk {
namespace {

// Missing and null args must both be accepted, while a present value of another type, such as an
// array or text, is refused.
TEST(PageBridge, ReadsRequests) {
  auto plain = parse_bridge_request(Json::parse(R"({"cmd":"get_profiles"})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->cmd, "get_profiles");
  EXPECT_EQ(plain->args, Json::object());
  EXPECT_FALSE(plain->answer_as_text);

  auto with_args =
      parse_bridge_request(Json::parse(R"({"cmd":"toggle_profile","args":{"profileId":"p"}})"));
  ASSERT_TRUE(with_args);
  EXPECT_EQ(with_args->args["profileId"], "p");

  EXPECT_TRUE(parse_bridge_request(Json::parse(R"({"cmd":"x","args":null})")));
  for (const char* bad : {R"("get_profiles")", R"({})", R"({"cmd":""})", R"({"cmd":3})",
                          R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})"})
    EXPECT_FALSE(parse_bridge_request(Json::parse(bad))) << bad;
}

// Only the exact text "text" switches the flag on; other values still give a valid request, so an
// unexpected answer field does not make the call fail.
TEST(PageBridge, AnAnswerAsTextIsAskedForByName) {
  struct {
    const char* message;
    bool as_text;
  } cases[] = {
      {R"({"cmd":"list_snapshot_files","answer":"text"})", true},
      {R"({"cmd":"x","answer":"value"})", false},
      {R"({"cmd":"x","answer":true})", false},
      {R"({"cmd":"x","answer":null})", false},
  };
  for (const auto& c : cases) {
    auto request = parse_bridge_request(Json::parse(c.message));
    ASSERT_TRUE(request) << c.message;
    EXPECT_EQ(request->answer_as_text, c.as_text) << c.message;
  }
}

TEST(PageBridge, OnlyReadingCommandsMayBeFetched) {
  auto files = parse_fetch_request("list_snapshot_files", R"({"profileId":"p","snapshotId":"s"})");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->cmd, "list_snapshot_files");
  EXPECT_EQ(files->args["snapshotId"], "s");
  EXPECT_TRUE(parse_fetch_request("list_snapshot_summaries", ""));
  // Comparing the full error text, not just failure, shows that the command name was the reason,
  // as "{}" would be acceptable arguments.
  for (const char* command : {"delete_profile", "restore_snapshot", "trigger_snapshot", "", "x"})
    EXPECT_EQ(parse_fetch_request(command, "{}").error(),
              fmt::format("指令 {} 不能以網址讀取", command))
        << command;
  // The first and last entries are valid JSON but not objects, so they get past the parser and
  // reach the object check.
  for (const char* bad : {"[1]", "not json", "\"p\""})
    EXPECT_FALSE(parse_fetch_request("list_snapshots", bad)) << bad;
}

// Each address is judged twice, without and with a development server, so a row also shows that
// naming a server does not widen trust beyond its own origin.
TEST(PageBridge, OnlyBuiltInPagesAndTheDevServerAreTrusted) {
  const std::optional<std::string> none;
  const std::optional<std::string> dev = "http://127.0.0.1:5173";
  // The near misses differ from a trusted origin in one part each: user information before '@', a
  // longer host name, or port 5174 in place of 5173.
  static const struct {
    std::string_view uri;
    bool trusted, trusted_in_dev;
  } cases[] = {
      {"app://localhost/index.html", true, true},
      {"app://localhost/index.html?mode=notch", true, true},
      {"APP://LocalHost/", true, true},
      {"app://localhost@evil.example/index.html", false, false},
      {"app://localhost.evil/index.html", false, false},
      {"app://other/index.html", false, false},
      {"http://127.0.0.1:5173/index.html", false, true},
      {"http://127.0.0.1:5174/", false, false},
      {"https://example.com/", false, false},
      {"file:///index.html", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_page(c.uri, none), c.trusted) << c.uri;
    EXPECT_EQ(is_trusted_page(c.uri, dev), c.trusted_in_dev) << c.uri;
  }
}

// Accepted addresses come back without their trailing slash, ready for comparison in
// is_trusted_page.
TEST(PageBridge, DevServerMustBeLoopbackHttpWithPort) {
  EXPECT_EQ(loopback_dev_origin("http://127.0.0.1:5173").value_or(""), "http://127.0.0.1:5173");
  EXPECT_EQ(loopback_dev_origin("http://localhost:5173/").value_or(""), "http://localhost:5173");
  EXPECT_EQ(loopback_dev_origin("http://[::1]:8080").value_or(""), "http://[::1]:8080");
  for (const char* bad :
       {"http://192.168.1.5:5173", "https://127.0.0.1:5173", "http://127.0.0.1",
        "http://127.0.0.1:abc", "http://127.0.0.1:5173/page", "http://127.0.0.1.evil.com:80",
        "http://x@127.0.0.1:5173", "127.0.0.1:5173"})
    EXPECT_FALSE(loopback_dev_origin(bad)) << bad;
}

TEST(PageBridge, CrossOriginChecksAreLiftedForTheServiceHostsOnly) {
  EXPECT_EQ(origin_host("https://harborkeep.example"), "harborkeep.example");
  EXPECT_EQ(origin_host("https://127.0.0.1:8443"), "127.0.0.1");
  // The bracketed address is tried with and without a port because its own colons must not be
  // taken for the port separator.
  EXPECT_EQ(origin_host("https://[::1]:8443"), "[::1]");
  EXPECT_EQ(origin_host("https://[::1]"), "[::1]");
  EXPECT_EQ(origin_host("not an address"), "");
  EXPECT_EQ(cors_allowlist(
                {"https://harborkeep.example", "https://127.0.0.1:8443", "https://127.0.0.1:9443"}),
            (std::vector<std::string>{"https://harborkeep.example/*", "https://127.0.0.1/*"}));
  EXPECT_TRUE(cors_allowlist({}).empty());
}

TEST(PageBridge, FolderDialogTakesOneFolderOnly) {
  EXPECT_EQ(
      folder_dialog_title(Json::parse(R"({"directory":true,"multiple":false,"title":"選擇"})"))
          .value_or("?"),
      "選擇");
  // The "?" fallback tells a failure apart from the valid empty title expected here.
  EXPECT_EQ(folder_dialog_title(Json::object()).value_or("?"), "");
  for (const char* bad : {R"({"directory":false})", R"({"multiple":true})", R"({"title":5})"})
    EXPECT_FALSE(folder_dialog_title(Json::parse(bad))) << bad;
}

// An empty label counts as not given, and each text falls back on its own: the last row mixes a
// page's accept label with the default cancel label.
TEST(PageBridge, FolderDialogTextsComeFromThePageWithChineseDefaults) {
  struct Case {
    const char* args;
    const char* title;
    const char* accept;
    const char* cancel;
  } cases[] = {
      {R"({})", "選擇資料夾", "選擇", "取消"},
      {R"({"title":"","acceptLabel":"","cancelLabel":null})", "選擇資料夾", "選擇", "取消"},
      {R"({"title":"Choose the source","acceptLabel":"Select","cancelLabel":"Cancel"})",
       "Choose the source", "Select", "Cancel"},
      {R"({"directory":true,"multiple":false,"title":"選擇來源","acceptLabel":"Select"})",
       "選擇來源", "Select", "取消"},
  };
  for (const Case& c : cases) {
    auto texts = folder_dialog_texts(Json::parse(c.args));
    ASSERT_TRUE(texts) << c.args;
    EXPECT_EQ(texts->title, c.title) << c.args;
    EXPECT_EQ(texts->accept, c.accept) << c.args;
    EXPECT_EQ(texts->cancel, c.cancel) << c.args;
  }
  // The last entry checks that the restrictions of folder_dialog_title also apply through this
  // function.
  for (const char* bad :
       {R"({"acceptLabel":1})", R"({"cancelLabel":["x"]})", R"({"multiple":true})"})
    EXPECT_FALSE(folder_dialog_texts(Json::parse(bad))) << bad;
}

TEST(PageBridge, TrayPixelsBecomeArgbInNetworkOrder) {
  // Two pixels with distinct channel values show both the reordering and the step of four bytes:
  // 10, 20, 30, 40 becomes 40, 10, 20, 30.
  TrayImage icon{2, 1, {10, 20, 30, 40, 1, 2, 3, 255}};
  auto argb = argb32_network_order(icon);
  ASSERT_TRUE(argb);
  EXPECT_EQ(*argb, (std::vector<std::uint8_t>{40, 10, 20, 30, 255, 1, 2, 3}));
  // A 2×2 image needs 16 bytes, not 4.
  EXPECT_FALSE(argb32_network_order(TrayImage{2, 2, {1, 2, 3, 4}}));
  // Here 0 bytes do match 0×0, so only the check for positive dimensions refuses it.
  EXPECT_FALSE(argb32_network_order(TrayImage{0, 0, {}}));
}

}  // namespace
}  // namespace hk
