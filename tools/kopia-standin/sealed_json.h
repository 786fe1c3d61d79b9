// Small JSON documents stored as blobs (indexes, snapshot manifests, policies):
// compressed, then sealed with the blob's own name as associated data, so a blob copied
// or renamed to another name does not open.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "crypto.h"

namespace hk::standin {

Bytes seal_json(const Key& key, const std::string& blob_name, const nlohmann::ordered_json& doc);

// Fails with "blob <name> is corrupt" when authentication, decompression or parsing fails.
Result<nlohmann::json> unseal_json(const Key& key, const std::string& blob_name, ByteView sealed);

}  // namespace hk::standin
