// Byte buffers and the text encodings the repository format uses for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hk::standin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string as_string(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, as used in blob names and object ids.
std::string to_hex(ByteView bytes);
// Nullopt unless `text` is an even number of hexadecimal digits.
std::optional<Bytes> from_hex(std::string_view text);

// Standard base64 with padding, for binary values inside JSON documents.
std::string to_base64(ByteView bytes);
std::optional<Bytes> from_base64(std::string_view text);

// True when `text` is well-formed UTF-8; names that are not are stored as base64.
bool is_valid_utf8(std::string_view text);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD: for
// messages and the plain fields of JSON outputs, which carry the exact bytes beside it.
std::string to_lossy_utf8(std::string_view text);

// `count` bytes from the operating system's cryptographic generator.
Bytes random_bytes(std::size_t count);

}  // namespace hk::standin
