/*
 * Turns the command line and the environment into what the commands run on: the password, the
 * connection file, cleaned folder paths and counts. open_connected chains the first two into an
 * opened repository and stops at the first error.
 */
#include "command_support.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "commands.h"

namespace hk::standin::internal {

namespace fs = std::filesystem;

Result<std::string> password() {
  const char* value = std::getenv(kPasswordVariable);
  if (!value) {
    return fail(fmt::format("{} is not set: the repository password is read from the environment",
                            kPasswordVariable));
  }
  return std::string(value);
}

fs::path config_path(const Invocation& inv) {
  if (auto given = inv.value("config-file")) return fs::absolute(*given);
  return default_config_path();
}

std::string absolute_clean(const std::string& path) {
  fs::path p = fs::absolute(path).lexically_normal();
  // lexically_normal keeps a trailing slash, so without this "/home/a/" and "/home/a" would be two
  // different sources. The size test leaves the root "/" alone.
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<Connected> open_connected(const Invocation& inv) {
  fs::path file = config_path(inv);
  auto config = load_config(file);
  if (!config) return std::unexpected(config.error());
  auto secret = password();
  if (!secret) return std::unexpected(secret.error());
  auto repo = Repository::open(make_backend(*config), *secret);
  if (!repo) return std::unexpected(repo.error());
  return Connected{file, *config, std::move(*repo)};
}

Result<std::optional<std::int64_t>> parse_count_or_inherit(const std::string& flag,
                                                           const std::string& v) {
  if (v == "inherit") return std::optional<std::int64_t>{};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use: "12x" parses as 12, and the end test is
  // what rejects it. An empty value or an overflow sets ec.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return fail(fmt::format("invalid value \"{}\" for --{}: expected a count or inherit", v, flag));
  }
  return std::optional<std::int64_t>{n};
}

}  // namespace hk::standin::internal
