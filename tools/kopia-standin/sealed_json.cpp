/*
 * Turns a JSON document into a sealed blob and back. Compression comes before sealing, as sealed
 * bytes hardly shrink; opening goes the other way, so the seal is checked before the decompressor
 * or the parser sees any data.
 */
#include "sealed_json.h"

#include <fmt/format.h>

#include "compression.h"

namespace hk::standin {

namespace {
// Bounds what decompression may produce, so a small blob cannot expand without limit; a document
// over 1 GiB is reported as corrupt.
constexpr std::size_t kMaxDocumentSize = 1ull << 30;
}

Bytes seal_json(const Key& key, const std::string& blob_name, const nlohmann::ordered_json& doc) {
  std::string text = doc.dump();
  return seal(key, zstd_compress(as_bytes(text), 3), as_bytes(blob_name));
}

Result<nlohmann::json> unseal_json(const Key& key, const std::string& blob_name, ByteView sealed) {
  auto plain = unseal(key, sealed, as_bytes(blob_name));
  if (!plain) return fail(fmt::format("blob {} is corrupt: {}", blob_name, plain.error()));
  auto text = zstd_decompress(*plain, kMaxDocumentSize);
  if (!text) return fail(fmt::format("blob {} is corrupt: {}", blob_name, text.error()));
  try {
    return nlohmann::json::parse(text->begin(), text->end());
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("blob {} is corrupt: {}", blob_name, e.what()));
  }
}

}  // namespace hk::standin
