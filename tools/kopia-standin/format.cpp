/*
 * Creates, serialises, parses and unlocks the repository's format record. A password never
 * encrypts data directly: it derives a key that seals a random master key, and only the sealed
 * form enters the JSON. Opening a repository therefore takes two steps, parsing the text and then
 * unlocking with the password, and the second depends on the KDF parameters and unique id read by
 * the first.
 */
#include "format.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hk::standin {

namespace {

constexpr std::string_view kEngineName = "harborkeep-kopia-standin";
// 16 MiB, used when the caller passes 0.
constexpr std::size_t kDefaultPackSize = 16 << 20;

// Ties the sealed master key to this blob name and repository id. Sealing and unsealing must build
// exactly the same bytes, so changing this layout would lock every existing repository.
Bytes master_key_aad(const std::string& unique_id) {
  std::string aad = fmt::format("{}:{}", kFormatBlobName, unique_id);
  return Bytes(aad.begin(), aad.end());
}

}  // namespace

Result<NewFormat> new_repository_format(std::string_view password, bool cheap_kdf,
                                        std::size_t pack_size) {
  NewFormat created;
  RepositoryFormat& format = created.format;
  format.unique_id = to_hex(random_bytes(16));
  format.kdf = new_kdf_params(cheap_kdf);
  format.pack_size = pack_size == 0 ? kDefaultPackSize : pack_size;
  auto password_key = derive_password_key(password, format.kdf);
  if (!password_key) return std::unexpected(password_key.error());
  created.master_key = random_key();
  // The unique id and the KDF parameters must be final by now: the id is part of what is
  // authenticated, and the stored parameters must derive this same key again later.
  format.sealed_master_key =
      seal(*password_key, created.master_key, master_key_aad(format.unique_id));
  return created;
}

std::string format_to_json(const RepositoryFormat& format) {
  nlohmann::ordered_json doc;
  doc["engine"] = kEngineName;
  doc["formatVersion"] = format.version;
  doc["uniqueID"] = format.unique_id;
  doc["keyDerivation"] = {{"algorithm", "argon2id13"},
                          {"opsLimit", format.kdf.ops_limit},
                          {"memLimit", format.kdf.mem_limit},
                          {"salt", to_base64(format.kdf.salt)}};
  doc["encryption"] = "AES256-GCM";
  doc["contentHash"] = "BLAKE2B-128-KEYED";
  doc["compression"] = "zstd";
  doc["splitter"] = {{"algorithm", "FASTCDC-GEAR"},
                     {"minSize", format.chunker.min_size},
                     {"avgSize", format.chunker.avg_size},
                     {"maxSize", format.chunker.max_size}};
  doc["packSize"] = format.pack_size;
  doc["masterKey"] = to_base64(format.sealed_master_key);
  // The indented dump writes a space after each colon, which the version test relies on when it
  // edits the text.
  return doc.dump(2) + "\n";
}

Result<RepositoryFormat> format_from_json(std::string_view text) {
  auto corrupt = [](std::string_view why) {
    return fail(fmt::format("the repository format blob {} is damaged or not ours: {}",
                            kFormatBlobName, why));
  };
  try {
    auto doc = nlohmann::json::parse(text);
    // A missing field reads as an empty string and so counts as unknown. A document that is not an
    // object makes value throw, which ends in the catch below.
    if (doc.value("engine", "") != kEngineName) return corrupt("unknown engine");
    RepositoryFormat format;
    format.version = doc.at("formatVersion").get<int>();
    // Checked before the remaining fields are read, so a newer layout is reported as an
    // unsupported version and not as a missing field.
    if (format.version < kOldestFormatVersion || format.version > kFormatVersion) {
      return corrupt(fmt::format("format version {} is not supported", format.version));
    }
    format.unique_id = doc.at("uniqueID").get<std::string>();
    const auto& kdf = doc.at("keyDerivation");
    if (kdf.at("algorithm").get<std::string>() != "argon2id13") return corrupt("unknown KDF");
    format.kdf.ops_limit = kdf.at("opsLimit").get<std::uint64_t>();
    format.kdf.mem_limit = kdf.at("memLimit").get<std::uint64_t>();
    auto salt = from_base64(kdf.at("salt").get<std::string>());
    if (!salt) return corrupt("bad salt");
    format.kdf.salt = std::move(*salt);
    const auto& splitter = doc.at("splitter");
    format.chunker.min_size = splitter.at("minSize").get<std::size_t>();
    format.chunker.avg_size = splitter.at("avgSize").get<std::size_t>();
    format.chunker.max_size = splitter.at("maxSize").get<std::size_t>();
    const auto& c = format.chunker;
    // The sizes must rise strictly from at least 64 bytes to at most 64 MiB, and the average must
    // be a power of two: 4096 & 4095 is 0, whereas 5000 & 4999 is 4992 and is refused.
    if (c.min_size < 64 || c.min_size >= c.avg_size || c.avg_size >= c.max_size ||
        (c.avg_size & (c.avg_size - 1)) != 0 || c.max_size > (64u << 20)) {
      return corrupt("bad splitter sizes");
    }
    format.pack_size = doc.at("packSize").get<std::size_t>();
    auto key = from_base64(doc.at("masterKey").get<std::string>());
    if (!key) return corrupt("bad master key");
    format.sealed_master_key = std::move(*key);
    return format;
  } catch (const nlohmann::json::exception& e) {
    // Missing fields, wrong types and syntax errors all arrive here, so callers see a Result and
    // no JSON exception.
    return corrupt(e.what());
  }
}

Result<Key> unlock_master_key(const RepositoryFormat& format, std::string_view password) {
  auto password_key = derive_password_key(password, format.kdf);
  if (!password_key) return std::unexpected(password_key.error());
  auto master = unseal(*password_key, format.sealed_master_key, master_key_aad(format.unique_id));
  // Authentication fails in the same way for a wrong password and for an altered key or id, so
  // both give this message. The size check guards the copy into the fixed 32-byte key.
  if (!master || master->size() != sizeof(Key)) return fail("invalid repository password");
  Key key{};
  std::copy(master->begin(), master->end(), key.begin());
  return key;
}

}  // namespace hk::standin
