// The repository's one unencrypted blob, "kopia.repository.f": what the repository is, how
// to derive the password key, and the master key sealed with it. Its presence is what
// marks a folder as holding a repository.
#pragma once

#include <string>
#include <string_view>

#include "chunker.h"
#include "crypto.h"
#include "result.h"

namespace hk::standin {

inline constexpr std::string_view kFormatBlobName = "kopia.repository.f";
// 2 added drop records ("d" blobs), extended attributes, owners of folders and hard-link
// groups in listings, and exact non-UTF-8 paths in manifests. A version-1 repository is a
// valid version-2 one, so both open; new repositories say 2, so that an engine knowing only
// version 1 refuses them rather than ignoring what they hold.
inline constexpr int kFormatVersion = 2;
inline constexpr int kOldestFormatVersion = 1;

struct RepositoryFormat {
  int version = kFormatVersion;
  std::string unique_id;  // 32 hex digits, also bound into the sealed master key
  KdfParams kdf;
  ChunkerParams chunker;
  std::size_t pack_size = 0;  // target size of a pack blob
  Bytes sealed_master_key;
};

// A fresh format with a new random master key sealed under `password`.
struct NewFormat {
  RepositoryFormat format;
  Key master_key{};
};
// `pack_size` 0 picks the default.
Result<NewFormat> new_repository_format(std::string_view password, bool cheap_kdf,
                                        std::size_t pack_size = 0);

std::string format_to_json(const RepositoryFormat& format);

// Fails with a message naming the blob when it is not a format this engine wrote.
Result<RepositoryFormat> format_from_json(std::string_view text);

// The master key; "invalid repository password" when the password does not open it.
Result<Key> unlock_master_key(const RepositoryFormat& format, std::string_view password);

}  // namespace hk::standin
