/*
 * Turns passwords and master keys into working keys, encrypts and authenticates records with
 * AES-256-GCM, and computes keyed content ids. libsodium supplies the randomness, key derivation
 * and hashing, and OpenSSL the cipher. A password with its KdfParams gives one Key through
 * Argon2id, while a master key is split into separate encryption and content hash keys. Calls
 * share no state beyond the one-time start of libsodium.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

namespace hk::standin {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static runs it once, even when threads arrive together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

KdfParams new_kdf_params(bool cheap) {
  sodium_ready();
  KdfParams params;
  params.ops_limit = cheap ? crypto_pwhash_argon2id_OPSLIMIT_MIN : 3;
  params.mem_limit = cheap ? crypto_pwhash_argon2id_MEMLIMIT_MIN : 64ull << 20;
  // A fresh salt makes the same password give a different key, so these exact parameters are
  // needed to derive the key again.
  params.salt = random_bytes(crypto_pwhash_SALTBYTES);
  return params;
}

Result<Key> derive_password_key(std::string_view password, const KdfParams& params) {
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  // crypto_pwhash takes no salt length and reads a fixed number of bytes, so a salt of another
  // size must be refused first. The 4 GiB cap bounds what given parameters can make this process
  // allocate.
  if (params.salt.size() != crypto_pwhash_SALTBYTES ||
      params.ops_limit < crypto_pwhash_argon2id_OPSLIMIT_MIN ||
      params.ops_limit > crypto_pwhash_argon2id_OPSLIMIT_MAX ||
      params.mem_limit < crypto_pwhash_argon2id_MEMLIMIT_MIN || params.mem_limit > (4ull << 30)) {
    return fail("the key derivation parameters are invalid");
  }
  Key key{};
  if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), params.salt.data(),
                    params.ops_limit, params.mem_limit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("the key derivation ran out of memory");
  }
  return key;
}

RepositoryKeys derive_repository_keys(const Key& master) {
  sodium_ready();
  static_assert(crypto_kdf_KEYBYTES == sizeof(Key));
  RepositoryKeys keys;
  // The subkey numbers 1 and 2 keep the two keys independent under one context. Changing a number
  // or the context changes the keys, and existing data no longer opens or matches its ids.
  crypto_kdf_derive_from_key(keys.encryption.data(), keys.encryption.size(), 1, "hkstndin",
                             master.data());
  crypto_kdf_derive_from_key(keys.content_hash.data(), keys.content_hash.size(), 2, "hkstndin",
                             master.data());
  return keys;
}

Key random_key() {
  sodium_ready();
  Key key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

Bytes seal(const Key& key, ByteView plaintext, ByteView aad) {
  sodium_ready();
  // Layout is nonce, ciphertext, tag: 100 bytes of plaintext give 128, with ciphertext at 12 and
  // the tag at 112.
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  randombytes_buf(out.data(), kNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The only failures here are allocation failures inside OpenSSL; nothing sensible can
  // continue after those, so they end the process rather than store unencrypted data.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    std::abort();
  }
  return out;
}

Result<Bytes> unseal(const Key& key, ByteView sealed, ByteView aad) {
  // Exactly 28 bytes is valid and holds an empty plaintext; anything less would make text_size
  // wrap around.
  if (sealed.size() < kNonceSize + kTagSize) return fail("encrypted data is truncated");
  const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
  Bytes out(text_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  // Decryption fills out before the tag is checked in the final call, so out is returned only once
  // the whole chain succeeds. A wrong key, a different aad or a changed byte all end in the same
  // error.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceSize,
                        static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  if (!ok) return fail("encrypted data failed authentication");
  return out;
}

ContentId content_id(const Key& hash_key, ByteView data) {
  sodium_ready();
  ContentId id{};
  // No nonce or salt enters here, so equal data under the same key gets the same id.
  crypto_generichash(id.data(), id.size(), data.data(), data.size(), hash_key.data(),
                     hash_key.size());
  return id;
}

}  // namespace hk::standin
