// A repository opened with its password, and the connection file (--config-file) that
// remembers which storage a client uses. The password itself is never written anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "backend.h"
#include "chunker.h"
#include "format.h"

namespace hk::standin {

// What `repository create|connect` remembers. `storage_type` picks the Backend.
struct ConnectionConfig {
  std::string storage_type;  // "filesystem" or "rclone"
  std::string path;          // filesystem: absolute folder
  std::string remote_path;   // rclone: "remote:path"
  std::string rclone_exe;    // rclone: the program
  // rclone: RCLONE_CONFIG when the connection was made, used by commands run without it.
  std::string rclone_config;
  std::string unique_id;  // of the repository connected to
};

// Where the repository is, for messages: the folder or the remote path.
std::string storage_location(const ConnectionConfig& config);

// KOPIA_CONFIG_PATH, else $HOME/.config/kopia/repository.config.
std::filesystem::path default_config_path();

// "repository is not connected" (naming the file) when there is no connection file.
Result<ConnectionConfig> load_config(const std::filesystem::path& path);

// Writes the connection file crash-safely (temporary file, flush, rename), creating its
// folder. Readable by the owner only.
Result<> save_config(const std::filesystem::path& path, const ConnectionConfig& config);

// The backend the connection names. HARBORKEEP_STANDIN_LOCK_TIMEOUT (seconds) bounds how
// long an rclone repository's lock is waited for.
std::unique_ptr<Backend> make_backend(const ConnectionConfig& config);

class Repository {
 public:
  // Opens the repository in `backend`. Errors: "repository not initialized in the provided
  // storage" without a format blob, "invalid repository password", a damaged format blob.
  static Result<Repository> open(std::unique_ptr<Backend> backend, std::string_view password);

  // Writes a new format blob. Refuses storage that already holds any blob. `pack_size` 0
  // picks the default. The caller holds the exclusive lock, so two creators cannot both
  // write one.
  static Result<Repository> create(std::unique_ptr<Backend> backend, std::string_view password,
                                   bool cheap_kdf, std::size_t pack_size = 0);

  Backend& backend() const { return *backend_; }
  const RepositoryFormat& format() const { return format_; }
  const RepositoryKeys& keys() const { return keys_; }
  Chunker chunker() const { return Chunker(format_.chunker); }

 private:
  Repository(std::unique_ptr<Backend> backend, RepositoryFormat format, const Key& master);

  std::unique_ptr<Backend> backend_;
  RepositoryFormat format_;
  RepositoryKeys keys_;
};

}  // namespace hk::standin
