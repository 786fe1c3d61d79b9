// Text rules shared by every subsystem: trimming as users expect it (Unicode white space,
// the ideographic space included), ASCII lower-casing, and turning bytes or paths into valid
// UTF-8 with U+FFFD for what is not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hk {

std::string_view trim(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Replaces each invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// Standard base64 (RFC 4648, "+/" and "=" padding), and its reverse; nothing for a text that
// is not exactly that form.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A path as text for messages, records and files.
std::string path_text(const std::filesystem::path& path);

// True when `name` can be used as one folder or file name: not empty, not "." or "..", and
// without a separator or NUL. Stored identifiers pass through this before they name a path.
bool is_single_path_component(std::string_view name);

}  // namespace hk
