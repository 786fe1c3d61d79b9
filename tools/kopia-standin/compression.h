// zstd compression of chunk payloads, by the level names a policy uses.
#pragma once

#include <optional>
#include <string_view>

#include "bytes.h"
#include "result.h"

namespace hk::standin {

// zstd level for a policy's compression name; 0 means "store uncompressed";
// nullopt for a name this engine does not know.
std::optional<int> compression_level(std::string_view name);

Bytes zstd_compress(ByteView data, int level);

// Compresses into `out` (room for `capacity` bytes); the compressed size, or nullopt when
// it does not fit.
std::optional<std::size_t> zstd_compress_to(ByteView data, int level, std::uint8_t* out,
                                            std::size_t capacity);

// Fails on a damaged frame or one that would expand past `max_size` bytes.
Result<Bytes> zstd_decompress(ByteView frame, std::size_t max_size);

}  // namespace hk::standin
