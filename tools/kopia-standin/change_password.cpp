// `repository change-password`: the master key sealed again under a new password, so that
// nothing but the format blob is rewritten. The new password comes from KOPIA_NEW_PASSWORD,
// never from the command line, where every user of the machine could read it.
#include <cstdlib>

#include <fmt/format.h>

#include "command_support.h"

namespace hk::standin::internal {

namespace {

constexpr const char* kNewPasswordVariable = "KOPIA_NEW_PASSWORD";

}  // namespace

Result<> repository_change_password(const Context& ctx) {
  const char* replacement = std::getenv(kNewPasswordVariable);
  if (replacement == nullptr || *replacement == '\0')
    return fail(fmt::format("{} is not set: the new password is read from the environment",
                            kNewPasswordVariable));
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto current = password();
  if (!current) return std::unexpected(current.error());
  Backend& backend = c->repo.backend();
  // Nothing else may read the format blob while it is replaced.
  auto lock = backend.lock(LockMode::kExclusive);
  if (!lock) return std::unexpected(lock.error());
  auto next = rewrap_master_key(c->repo.format(), *current, replacement);
  if (!next) return std::unexpected(next.error());
  std::string text = format_to_json(*next);

  // Blobs are never rewritten in place: the new format goes under a second name first, so that
  // at every moment one of the two names holds a format that opens the repository.
  const std::string name(kFormatBlobName);
  const std::string next_name = name + std::string(kNextFormatSuffix);
  auto present = backend.size(name);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    // A second name left by an earlier change that stopped early holds an older format.
    if (auto removed = backend.remove(next_name); !removed) return removed;
    if (auto stored = backend.put(next_name, as_bytes(text)); !stored) return stored;
    if (auto removed = backend.remove(name); !removed) return removed;
  }
  // Otherwise an earlier change stopped before writing the first name again, and the second
  // one is what opened the repository: it goes once the first holds the new format.
  if (auto stored = backend.put(name, as_bytes(text)); !stored) return stored;
  if (auto removed = backend.remove(next_name); !removed) return removed;
  fmt::print(ctx.err, "Password changed.\n");
  return {};
}

}  // namespace hk::standin::internal
