// Keys and ciphers of a repository: the password key from a memory-hard KDF, the master
// key it unlocks, the subkeys for encryption and content naming, and AES-256-GCM.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bytes.h"
#include "result.h"

namespace hk::standin {

using Key = std::array<std::uint8_t, 32>;

// Argon2id parameters, stored in the repository so any later run derives the same key.
struct KdfParams {
  std::uint64_t ops_limit = 0;
  std::uint64_t mem_limit = 0;  // bytes
  Bytes salt;                   // crypto_pwhash_SALTBYTES long
};

// Parameters for a new repository. With `cheap` (tests) the KDF costs next to nothing;
// otherwise it costs about a tenth of a second and 64 MiB, once per command.
KdfParams new_kdf_params(bool cheap);

// Derives the key that wraps the master key. Fails only when the parameters are out of
// the range libsodium accepts (a corrupt repository) or memory runs out.
Result<Key> derive_password_key(std::string_view password, const KdfParams& params);

// The two independent keys every blob and content id are made with.
struct RepositoryKeys {
  Key encryption{};
  Key content_hash{};
};
RepositoryKeys derive_repository_keys(const Key& master);

Key random_key();

// AES-256-GCM with a fresh random nonce: nonce (12) ‖ ciphertext ‖ tag (16).
// `aad` binds the ciphertext to what it claims to be (its content id or blob name).
Bytes seal(const Key& key, ByteView plaintext, ByteView aad);

// Inverse of seal. Any change to the sealed bytes, the key or `aad` gives an error.
Result<Bytes> unseal(const Key& key, ByteView sealed, ByteView aad);

// Bytes seal adds to its input.
inline constexpr std::size_t kSealOverhead = 12 + 16;

// A content id: keyed BLAKE2b of the plaintext, 16 bytes. Keyed so that the names of
// stored chunks reveal nothing about their contents to someone without the password.
using ContentId = std::array<std::uint8_t, 16>;
ContentId content_id(const Key& hash_key, ByteView data);

}  // namespace hk::standin
