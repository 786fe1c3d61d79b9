/*
 * Keeps the connection configuration on disk and builds the storage backend and the Repository
 * from it. load_config yields a ConnectionConfig, make_backend picks the folder or rclone backend
 * from its storage type, and Repository::open or Repository::create takes ownership of that
 * backend. Both end with a master key, from which the constructor derives the keys the object
 * works with. Failures of these steps travel back as Result values that carry a message.
 */
#include "repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "filesystem_backend.h"
#include "rclone_backend.h"

namespace hk::standin {
namespace fs = std::filesystem;

// An empty KOPIA_CONFIG_PATH counts as unset. Without HOME the path becomes
// /.config/kopia/repository.config.
fs::path default_config_path() {
  if (const char* explicit_path = std::getenv("KOPIA_CONFIG_PATH");
      explicit_path && *explicit_path) {
    return explicit_path;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config" / "kopia" / "repository.config";
}

Result<ConnectionConfig> load_config(const fs::path& path) {
  auto not_connected = [&] {
    return fail(fmt::format("repository is not connected (no configuration in {})", path.string()));
  };
  std::error_code ec;
  // With an error code this does not throw, and a path that cannot be examined gives false, so it
  // is reported as not connected too.
  if (!fs::exists(path, ec)) return not_connected();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    return fail(
        fmt::format("cannot read the configuration {}: {}", path.string(), std::strerror(errno)));
  }
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  // at() throws on a missing key and get() on a wrong type, so both end in the catch below
  // together with syntax errors. Keys read with value() may be absent and then become empty
  // strings.
  try {
    auto doc = nlohmann::json::parse(text);
    ConnectionConfig config;
    config.storage_type = doc.at("storage").at("type").get<std::string>();
    const auto& storage = doc.at("storage").at("config");
    if (config.storage_type == "filesystem") {
      config.path = storage.at("path").get<std::string>();
    } else if (config.storage_type == "rclone") {
      config.remote_path = storage.at("remotePath").get<std::string>();
      config.rclone_exe = storage.at("rcloneExe").get<std::string>();
      config.rclone_config = storage.value("rcloneConfig", "");
    } else {
      return fail(fmt::format("the configuration {} names an unsupported storage type {}",
                              path.string(), config.storage_type));
    }
    config.unique_id = doc.value("uniqueID", "");
    return config;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("the configuration {} is damaged: {}", path.string(), e.what()));
  }
}

// Writes a temporary file next to the target and renames it over the target. Both are in one
// folder, so the rename replaces the old configuration in one step and a reader finds either the
// old or the new one, not a half-written file.
Result<> save_config(const fs::path& path, const ConnectionConfig& config) {
  nlohmann::ordered_json doc;
  if (config.storage_type == "rclone") {
    doc["storage"] = {{"type", "rclone"},
                      {"config",
                       {{"remotePath", config.remote_path},
                        {"rcloneExe", config.rclone_exe},
                        {"rcloneConfig", config.rclone_config}}}};
    doc["description"] = fmt::format("Repository in RClone: {}", config.remote_path);
  } else {
    doc["storage"] = {{"type", config.storage_type}, {"config", {{"path", config.path}}}};
    doc["description"] = fmt::format("Repository in Filesystem: {}", config.path);
  }
  doc["uniqueID"] = config.unique_id;
  doc["engine"] = "harborkeep-kopia-standin";
  std::string text = doc.dump(2) + "\n";

  std::error_code ec;
  // A bare file name has an empty parent path; "." stands in so that there is a folder to create
  // and to name in the error.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  fs::path temp = path;
  temp += fmt::format(".tmp-{}", to_hex(random_bytes(6)));
  // O_EXCL refuses a name that already exists, and 0600 limits the file to its owner.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(
        fmt::format("cannot write the configuration {}: {}", path.string(), std::strerror(errno)));
  }
  // A short write counts as a failure. The fsync has to come before the rename, or a crash could
  // leave the real name on contents that never reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close() and unlink() may change errno, so the cause is kept for the message.
  int saved_errno = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // Here the write went well and the rename failed, so its errno replaces the saved one.
    if (ok) saved_errno = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write the configuration {}: {}", path.string(),
                            std::strerror(saved_errno)));
  }
  return {};
}

std::string storage_location(const ConnectionConfig& config) {
  return config.storage_type == "rclone" ? config.remote_path : config.path;
}

std::unique_ptr<Backend> make_backend(const ConnectionConfig& config) {
  if (config.storage_type == "rclone") {
    RcloneSettings settings;
    settings.rclone_exe = config.rclone_exe;
    settings.remote_path = config.remote_path;
    // An empty string leaves the optional unset instead of passing on an empty setting.
    if (!config.rclone_config.empty()) settings.rclone_config = config.rclone_config;
    if (const char* wait = std::getenv("HARBORKEEP_STANDIN_LOCK_TIMEOUT"); wait && *wait) {
      // The variable is in seconds and may have a fraction: "1.5" becomes 1500 ms. A negative
      // number, or text that does not start with a number, gives 0; an unset or empty variable
      // keeps the default of RcloneSettings.
      settings.lock_wait = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::max(0.0, std::strtod(wait, nullptr)) * 1000));
    }
    return std::make_unique<RcloneBackend>(std::move(settings));
  }
  return std::make_unique<FilesystemBackend>(config.path);
}

Repository::Repository(std::unique_ptr<Backend> backend, RepositoryFormat format, const Key& master)
    : backend_(std::move(backend)),
      format_(std::move(format)),
      keys_(derive_repository_keys(master)) {}

// The backend must not be null. It is moved into the Repository only at the end, so the error
// paths can still ask it for its location.
Result<Repository> Repository::open(std::unique_ptr<Backend> backend, std::string_view password) {
  auto blob = backend->get(std::string(kFormatBlobName));
  if (!blob) return std::unexpected(blob.error());
  // The outer result was a failed read; an empty optional inside it means the storage answered but
  // holds no format blob.
  if (!*blob) {
    return fail(fmt::format("repository not initialized in the provided storage ({})",
                            backend->location()));
  }
  auto format = format_from_json(as_string(**blob));
  if (!format) return std::unexpected(format.error());
  auto master = unlock_master_key(*format, password);
  if (!master) return std::unexpected(master.error());
  return Repository(std::move(backend), std::move(*format), *master);
}

namespace {

// "found existing data in storage location …" unless `backend` holds no blob (lock blobs
// aside).
Result<> check_storage_is_empty(Backend& backend) {
  auto existing = backend.list("");
  // Only the returned list is trimmed, nothing in the storage. Length and first letter must both
  // match, so a blob starting with 'l' of another length still counts as data.
  if (!existing) return std::unexpected(existing.error());
  // Lock blobs (rclone) are how creators keep out of each other's way, not data.
  std::erase_if(*existing, [](const BlobInfo& blob) {
    return blob.name.size() == 33 && blob.name.front() == 'l';
  });
  if (!existing->empty()) {
    return fail(fmt::format("found existing data in storage location {}", backend.location()));
  }
  return {};
}

}  // namespace

// The emptiness check comes first so that an existing format blob is not replaced. The put is the
// only write here, so a failure before it leaves the storage as it was. The master key comes
// straight from new_repository_format, which spares the unlocking that open needs.
Result<Repository> Repository::create(std::unique_ptr<Backend> backend, std::string_view password,
                                      bool cheap_kdf, std::size_t pack_size) {
  if (auto empty = check_storage_is_empty(*backend); !empty) return std::unexpected(empty.error());
  auto created = new_repository_format(password, cheap_kdf, pack_size);
  if (!created) return std::unexpected(created.error());
  std::string text = format_to_json(created->format);
  if (auto stored = backend->put(std::string(kFormatBlobName), as_bytes(text)); !stored) {
    return std::unexpected(stored.error());
  }
  return Repository(std::move(backend), std::move(created->format), created->master_key);
}

}  // namespace hk::standin
