// JSON for the whole core: one ordered document type (keys keep declaration order), a strict
// reader that refuses repeated keys, and the two output forms the product writes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace hk {

using Json = nlohmann::ordered_json;

// Deeper values are refused by the strict reader: copying, printing and comparing a value
// recurse once per level, and a line of 100,000 nested arrays would end the process.
inline constexpr int kMaxJsonDepth = 256;

// Parses `text` as one JSON value. Fails with the parser's description when the text is not
// JSON, when any object holds the same key twice (the last one would silently win), and when
// arrays and objects nest deeper than kMaxJsonDepth.
Result<Json> parse_json_strict(std::string_view text);

// One line, no spaces: the form of the headless protocol. Invalid UTF-8 becomes U+FFFD.
// A value made by json_text gives back its text as it is.
std::string dump_compact(const Json& value);

// Two-space indentation, one key per line, no trailing newline; "[]" for an empty array.
std::string dump_pretty(const Json& value);

// A command answer whose compact JSON text is already made (a version record with tens of
// thousands of files costs far more as a document than as text). Only dump_compact of the
// value itself reads it as that text: it is never to be nested in another value or inspected.
Json json_text(std::string text);

// True for an integer that fits an unsigned 64-bit field (parsed or built in code).
bool is_unsigned_integer(const Json& value);

// The JSON type as a short word, for error texts.
std::string_view json_type_name(const Json& value);

}  // namespace hk
