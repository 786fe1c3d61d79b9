/*
 * Reads JSON text strictly and writes values out in compact or indented form. The reader runs the
 * parser with a callback that tracks nesting depth and the keys of each open object, and turns
 * parser exceptions into error results. A value tagged by json_text takes a shortcut: dump_compact
 * recognises the tag and returns the stored bytes without serialising them.
 */
#include "support/json.h"

#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace hk {

namespace {

// Thrown from the parser callback to abandon a parse at once; parse_json_strict catches it itself.
struct TooDeep {};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  // Each open object keeps the keys seen so far; the parser reports keys before values, so a
  // repeated key is caught as soon as it appears.
  std::vector<std::set<std::string>> open_objects;
  // Once set it is not overwritten. Parsing goes on, so a syntax error further along is reported
  // instead of the repeat.
  std::string repeated;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // The parser itself keeps its own stack; the reading stops before the value grows deeper.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth)
      throw TooDeep{};
    if (event == Event::object_start) {
      // Each object gets its own set, so {"a":1,"b":{"a":2}} passes: the inner key is compared
      // only with its siblings.
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && repeated.empty()) repeated = key;
    }
    // Returning false would drop the element from the result.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    if (!repeated.empty()) return fail("duplicate field `" + repeated + "`");
    return value;
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  } catch (const TooDeep&) {
    return fail(fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonDepth));
  }
}

namespace {

// The binary subtype that marks a value of json_text.
constexpr std::uint64_t kJsonTextSubtype = 0x4A54;

}  // namespace

Json json_text(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

std::string dump_compact(const Json& value) {
  if (value.is_binary() && value.get_binary().has_subtype() &&
      value.get_binary().subtype() == kJsonTextSubtype) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The unsigned test comes first because a stored 2^63 or more would turn negative in the signed
// read. Integers built from a signed type in code need the second test.
bool is_unsigned_integer(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Binary and discarded values end up here.
    default:
      return "value";
  }
}

}  // namespace hk
