/*
 * Trims, lower-cases, checks and repairs text, and converts bytes to and from base64. The UTF-8
 * functions share one decoder, decode_at, which looks at a single position and reports how many
 * bytes to step over, valid or not. That length is at least 1, so loops that advance by it always
 * finish.
 */
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace hk {
namespace {

// One step of a strict UTF-8 decoder. On an invalid sequence `valid` is false and `length` is
// the maximal invalid subpart, so that one U+FFFD replaces what a standard decoder replaces.
struct Decoded {
  char32_t code_point;
  size_t length;
  bool valid;
};

// `pos` must lie inside `text`. For example E3 80 80 gives 3, then 0xC0, then 0x3000, the
// ideographic space.
Decoded decode_at(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  // The narrowed ranges below refuse overlong forms (after E0 and F0), surrogates (after ED) and
  // values above U+10FFFF (after F4).
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte without a lead, C0 or C1, which could only begin overlong forms, or a
    // byte above F4.
    return {0, 1, false};
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {0, i, false};
    unsigned char b = byte(pos + i);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    // The offending byte is not counted, so it is decoded afresh. E2 82 41 yields length 2, then a
    // normal A.
    if (b < lo || b > hi) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> kSpaces = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t space : kSpaces)
    if (c == space) return true;
  return false;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Invalid bytes are not white
// space, so trimming stops at them.
std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // The last sequence starts at most three bytes before `end`.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    Decoded d = decode_at(text, start);
    // The sequence must end exactly at `end`. In C2 A0 80 the walk back reaches C2, but its two
    // bytes leave a stray 80, so nothing is cut.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte becomes three, so the result can be longer than the
  // input.
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode_at(bytes, pos);
    if (d.valid)
      out.append(bytes.substr(pos, d.length));
    else
      out.append("\xEF\xBF\xBD");
    pos += d.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    // A shortcut for ASCII; decode_at would give the same answer.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

namespace {
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 7 bytes need 12.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 characters and '=' fills the rest, so the two bytes "Ma" become "TWE=".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// An empty text decodes to an empty string, not to nothing.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    size_t padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // The position in the alphabet is the six-bit value. '=' is not in it, so padding in the
      // wrong place is refused below.
      size_t value = kBase64.find(c);
      // Padding only at the very end, and at most two.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++padding;
        value = 0;
      } else if (value == std::string_view::npos || padding > 0) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Each '=' takes one byte off the group: "TWE=" gives two bytes.
    for (size_t k = 0; k < 3 - padding; ++k)
      out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

// For display: if the path held invalid UTF-8, the text no longer names the same file.
std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// Only the exact names "." and ".." are refused, so ".config" and "..." pass.
bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace hk
