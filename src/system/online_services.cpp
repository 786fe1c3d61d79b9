/*
 * Supplies the addresses and key of the online services from build settings, with environment
 * overrides in builds that have test commands. Addresses pass through one check that reduces them
 * to a plain https origin; an address that fails it becomes empty, which the list of origins
 * skips. That single normal form also lets two services on the same host be recognised as one.
 */
#include "system/online_services.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#ifndef HARBORKEEP_WEB_SITE
#error "HARBORKEEP_WEB_SITE is a build setting (see CMakeLists.txt)"
#endif

namespace hk {

void to_json(Json& json, const OnlineServices& services) {
  json = Json::object();
  json["web_site"] = services.web_site;
  json["support_service"] = services.support_service;
  json["support_key"] = services.support_key;
}

namespace {

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

}  // namespace

Result<std::string> https_origin(std::string_view address) {
  auto refuse = [&] {
    return fail(fmt::format("「{}」不是 https://主機[:連接埠] 形式的網址", address));
  };
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return refuse();
  std::string_view authority = address.substr(kScheme.size());
  // Just one closing slash is forgiven; a second one stays in the host or port and is refused
  // there.
  if (authority.ends_with('/')) authority.remove_suffix(1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    // A closing bracket at position 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return refuse();
    host = authority.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (!std::ranges::all_of(
            inner, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; }))
      return refuse();
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return refuse();
      port = rest.substr(1);
      if (port.empty()) return refuse();
    }
  } else {
    // The split is at the first colon, so an IPv6 address without brackets leaves colons in the
    // port part and is refused by the number check.
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // "host:" has to be refused here, since an empty port later means that none was given.
      if (port.empty()) return refuse();
    }
    if (host.empty() || host.front() == '.' || host.front() == '-' ||
        !std::ranges::all_of(host, is_host_char))
      return refuse();
  }
  if (!port.empty()) {
    unsigned number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is not a digit, so "80a" parses as 80 and only
    // the end check catches it. Numbers too large for the type come back as an error.
    if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return refuse();
  }
  std::string origin(kScheme);
  for (char c : host) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

OnlineServices with_overrides(OnlineServices built, const platform::Environment& env) {
  // An unset variable keeps the built value and an empty one clears it. An address that fails the
  // check clears it too, so a mistyped override does not fall back to the built service.
  auto origin_override = [&](const char* name, std::string& field) {
    std::optional<std::string> value = env(name);
    if (!value) return;
    auto origin = value->empty() ? Result<std::string>(std::string()) : https_origin(*value);
    field = origin ? *origin : std::string();
  };
  origin_override(kWebSiteOverride, built.web_site);
  origin_override(kSupportServiceOverride, built.support_service);
  // The key is taken as it stands, and an empty value replaces the built one.
  if (auto key = env(kSupportKeyOverride)) built.support_key = *key;
  return built;
}

OnlineServices online_services() {
  // CMake has checked the values already; the same rule here keeps one reading of them.
  auto origin = [](std::string_view setting) {
    return setting.empty() ? std::string() : https_origin(setting).value_or(std::string());
  };
  OnlineServices built{
      .web_site = origin(HARBORKEEP_WEB_SITE),
      .support_service = origin(HARBORKEEP_SUPPORT_SERVICE),
      .support_key = HARBORKEEP_SUPPORT_KEY,
  };
  // The condition is a build-time constant, so without test commands the environment has no
  // influence on these values.
  if constexpr (HARBORKEEP_TEST_COMMANDS)
    return with_overrides(std::move(built), platform::process_environment());
  return built;
}

// Empty addresses are left out and a shared origin appears once, with the web site first.
// Comparing strings is enough because both were already reduced to the same spelling.
std::vector<std::string> service_origins(const OnlineServices& services) {
  std::vector<std::string> origins;
  for (const std::string* origin : {&services.web_site, &services.support_service})
    if (!origin->empty() && std::ranges::find(origins, *origin) == origins.end())
      origins.push_back(*origin);
  return origins;
}

std::optional<std::string> test_trusted_certificate() {
  if constexpr (HARBORKEEP_TEST_COMMANDS) {
    // An empty variable counts as unset, so callers never receive an empty file name.
    if (auto file = platform::process_environment()(kTrustedCertificateOverride);
        file && !file->empty())
      return file;
  }
  return std::nullopt;
}

}  // namespace hk
