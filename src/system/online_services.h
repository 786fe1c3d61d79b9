// The maker's two online services as this build names them: the product web site (release
// manifest and download page) and the support service that takes problem reports, with its
// publishable client key. They are build settings (CMake cache values, empty by default); the
// pages send their requests themselves, and the desktop shell admits exactly these origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/json.h"
#include "support/result.h"

namespace hk {

struct OnlineServices {
  std::string web_site;         // "https://host[:port]" or empty
  std::string support_service;  // "https://host[:port]" or empty
  // Publishable by design (it names the app to the service and grants nothing else), so the
  // pages may hold it.
  std::string support_key;
};

void to_json(Json& json, const OnlineServices& services);

// "https://host[:port]" with the host in lower case, from an address that is exactly that
// (a trailing "/" allowed): no user, path, query or other scheme, so that a setting can only
// ever name a whole origin.
Result<std::string> https_origin(std::string_view address);

// Names of the run-time overrides, honoured only by builds with the test commands; a set but
// empty variable means "none".
inline constexpr const char* kWebSiteOverride = "HARBORKEEP_TEST_WEB_SITE";
inline constexpr const char* kSupportServiceOverride = "HARBORKEEP_TEST_SUPPORT_SERVICE";
inline constexpr const char* kSupportKeyOverride = "HARBORKEEP_TEST_SUPPORT_KEY";
// A PEM certificate file the web views accept for the service hosts (a test's own server).
inline constexpr const char* kTrustedCertificateOverride = "HARBORKEEP_TEST_TRUST_CERTIFICATE";

// `built` with each variable of `env` that is set in its place. An override that is no HTTPS
// origin leaves that service unset rather than half-named.
OnlineServices with_overrides(OnlineServices built, const platform::Environment& env);

// What the build names; in a build with the test commands, with this process's overrides.
OnlineServices online_services();

// The distinct origins of the configured services, in a stable order.
std::vector<std::string> service_origins(const OnlineServices& services);

// The certificate file a test run asks the web views to trust, in a build with the test
// commands only; always nothing in any other build.
std::optional<std::string> test_trusted_certificate();

}  // namespace hk
