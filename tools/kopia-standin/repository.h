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
  std::string storage_type;  // "filesystem"
  std::string path;          // filesystem: absolute folder
  std::string unique_id;     // of the repository connected to
};

// KOPIA_CONFIG_PATH, else $HOME/.config/kopia/repository.config.
std::filesystem::path default_config_path();

// "repository is not connected" (naming the file) when there is no connection file.
Result<ConnectionConfig> load_config(const std::filesystem::path& path);

// Writes the connection file crash-safely (temporary file, flush, rename), creating its
// folder. Readable by the owner only.
Result<> save_config(const std::filesystem::path& path, const ConnectionConfig& config);

std::unique_ptr<Backend> make_backend(const ConnectionConfig& config);

class Repository {
 public:
  // Opens the repository in `backend`. Errors: "repository not initialized in the provided
  // storage" without a format blob, "invalid repository password", a damaged format blob.
  static Result<Repository> open(std::unique_ptr<Backend> backend, std::string_view password);

  // Writes a new format blob. Refuses storage that already holds any blob.
  static Result<Repository> create(std::unique_ptr<Backend> backend, std::string_view password,
                                   bool cheap_kdf);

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
