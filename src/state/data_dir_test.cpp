/*
 * Checks the resolved data directory for eight pairs of working directory and environment, using
 * real folders in a temporary directory and the Linux host.
 */
#include "state/data_dir.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace hk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(DataDir, CheckoutKeepsItsDataInsideElseTheInstalledPlace) {
  TempDir temp;
  fs::path checkout = temp / "harborkeep";
  fs::create_directories(checkout / "desktop");
  // Together with the desktop folder this file makes the checkout; the lookalike below gets the
  // folder alone.
  write_text(checkout / "package.json", "{}");
  fs::path lookalike = temp / "home" / "amy";  // a user's own folder named "desktop"
  fs::create_directories(lookalike / "desktop");
  fs::path plain = temp / "somewhere";
  fs::create_directories(plain);

  auto host = platform::make_linux_platform({});
  // Answers for HOME only, so no variable of the machine that runs the test can shift the
  // installed place.
  platform::Environment with_home = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return (temp / "home").string();
    return std::nullopt;
  };
  // Without HOME the host offers no installed place, and the resolution falls through to "data"
  // under the working directory.
  platform::Environment no_home = [](const std::string&) { return std::nullopt; };
  fs::path installed = temp / "home" / ".local" / "share" / "Harborkeep";

  static const struct {
    const char* what;
    std::optional<fs::path> cwd;
    bool home;
    fs::path expected;
  } cases[] = {
      {"native-shell folder of a checkout", checkout / "desktop", true, checkout / "data"},
      {"same with a trailing slash", fs::path(checkout.string() + "/desktop/"), true,
       checkout / "data"},
      {"checkout root", checkout, true, checkout / "data"},
      {"a user's folder named desktop", lookalike / "desktop", true, installed},
      {"a folder holding a desktop folder but no package.json", lookalike, true, installed},
      {"elsewhere", plain, true, installed},
      {"elsewhere without HOME", plain, false, plain / "data"},
      {"unreadable working directory", std::nullopt, false, fs::path(".") / "data"},
  };
  // In the last row nullopt turns into "." and, with no HOME either, the result is "./data".
  for (const auto& c : cases)
    EXPECT_EQ(resolve_data_dir(c.cwd, c.home ? with_home : no_home, *host), c.expected) << c.what;
}

}  // namespace
}  // namespace hk
