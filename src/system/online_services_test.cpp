/*
 * Pins down which addresses count as service origins and how run-time overrides replace the built
 * settings. The first test feeds literal addresses to https_origin. The second passes settings
 * through with_overrides, with a map standing in for the process environment, then checks the
 * origins and the JSON made from the result. No real environment variable is set, so nothing has
 * to be restored afterwards.
 */
#include "system/online_services.h"

#include <gtest/gtest.h>

#include <map>

namespace hk {
namespace {

TEST(OnlineServices, OnlyWholeHttpsOriginsAreSettings) {
  const struct {
    const char* address;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"https://harborkeep.example", "https://harborkeep.example"},
      {"https://Harborkeep.Example/", "https://harborkeep.example"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://harborkeep.example", nullptr},
      {"HTTPS://harborkeep.example", nullptr},
      {"https://harborkeep.example/releases", nullptr},
      {"https://harborkeep.example?x=1", nullptr},
      {"https://user@harborkeep.example", nullptr},
      {"https://harborkeep.example:", nullptr},
      {"https://harborkeep.example:84431", nullptr},
      {"https://harborkeep.example; script-src *", nullptr},
      {"https://", nullptr},
      {"https://[]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto origin = https_origin(c.address);
    if (c.origin == nullptr) {
      // value_or lets the message show what a wrongly accepted address was turned into.
      EXPECT_FALSE(origin.has_value()) << c.address << " gave " << origin.value_or("");
    } else {
      // "refused" matches no expected origin, so an unexpected refusal fails as a readable
      // mismatch instead of reading a result that holds no value.
      EXPECT_EQ(origin.value_or("refused"), c.origin) << c.address;
    }
  }
}

TEST(OnlineServices, TestOverridesReplaceWhatIsSet) {
  const OnlineServices built{.web_site = "https://harborkeep.example",
                             .support_service = "https://support.example",
                             .support_key = "pk-built"};
  // The inner function owns a copy of the map, so it stays valid after env_of returns. A name
  // missing from the map gives nullopt while a name mapped to "" gives an empty string; the checks
  // below depend on that difference.
  auto env_of = [](std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  };
  OnlineServices same = with_overrides(built, env_of({}));
  EXPECT_EQ(same.web_site, built.web_site);
  EXPECT_EQ(same.support_key, built.support_key);

  OnlineServices test = with_overrides(built, env_of({{kWebSiteOverride, "https://127.0.0.1:8443/"},
                                                      {kSupportServiceOverride, ""},
                                                      {kSupportKeyOverride, "pk-test"}}));
  EXPECT_EQ(test.web_site, "https://127.0.0.1:8443");
  EXPECT_EQ(test.support_service, "");  // set but empty: none
  EXPECT_EQ(test.support_key, "pk-test");
  // An override that is no origin names no service at all.
  EXPECT_EQ(with_overrides(built, env_of({{kWebSiteOverride, "http://evil.example"}})).web_site,
            "");

  // The support service was cleared above, so only the web site contributes an origin.
  EXPECT_EQ(service_origins(test), std::vector<std::string>{"https://127.0.0.1:8443"});
  EXPECT_EQ(
      service_origins({.web_site = "https://a.example", .support_service = "https://a.example"}),
      std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE(service_origins({}).empty());
  // A cleared service keeps its key with an empty string as its value.
  Json json = test;
  EXPECT_EQ(
      json.dump(),
      R"({"web_site":"https://127.0.0.1:8443","support_service":"","support_key":"pk-test"})");
}

}  // namespace
}  // namespace hk
