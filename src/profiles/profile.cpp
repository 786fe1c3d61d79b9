/*
 * Moves profile records and command arguments between C++ structs and JSON. Each reader first
 * insists on an object, then pulls its keys through a Fields wrapper, and the first bad key ends
 * the read with an error text. Writing goes through to_json, which the JSON library finds by
 * itself when a profile or a vector of them is turned into Json. The checks cover presence and
 * type, not meaning: an interval of 0 or an unknown target_type passes.
 */
#include "profiles/profile.h"

#include <fmt/format.h>

namespace hk {
namespace {

// Field readers for one JSON object. Each returns the error text naming the field, so that a
// command's argument error tells the caller exactly what to fix.
class Fields {
 public:
  // Keeps a reference, so the object must outlive this reader.
  explicit Fields(const Json& object) : object_(object) {}

  // A key that is missing and one that is null give different errors here: null counts as a value
  // of the wrong type. An empty text is accepted.
  Result<std::string> text(const char* key) const {
    auto value = find(key);
    if (!value) return fail(fmt::format("缺少欄位 {}", key));
    if (!value->is_string()) return type_error(key, "文字", *value);
    return checked_text(key, *value);
  }
  Result<bool> boolean(const char* key) const {
    auto value = find(key);
    if (!value) return fail(fmt::format("缺少欄位 {}", key));
    if (!value->is_boolean()) return type_error(key, "布林值", *value);
    return value->get<bool>();
  }
  Result<std::uint64_t> unsigned_integer(const char* key) const {
    auto value = find(key);
    if (!value) return fail(fmt::format("缺少欄位 {}", key));
    return as_unsigned(key, *value);
  }
  // Missing and null both read as nothing.
  Result<std::optional<std::string>> optional_text(const char* key) const {
    auto value = find(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return type_error(key, "文字或 null", *value);
    std::string text;
    HK_ASSIGN_OR_RETURN(text, checked_text(key, *value));
    return std::optional<std::string>(std::move(text));
  }
  // Missing and null both read as nothing; otherwise an array of texts.
  Result<std::optional<std::vector<std::string>>> optional_texts(const char* key) const {
    auto value = find(key);
    if (!value || value->is_null()) return std::optional<std::vector<std::string>>();
    if (!value->is_array()) return type_error(key, "文字陣列", *value);
    std::vector<std::string> texts;
    for (const Json& item : *value) {
      // The error reports the type of the offending item, not of the array, so [1] is described by
      // its number.
      if (!item.is_string()) return type_error(key, "文字陣列", item);
      texts.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(texts));
  }
  Result<std::optional<std::uint64_t>> optional_unsigned(const char* key) const {
    auto value = find(key);
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    std::optional<std::uint64_t> number;
    HK_ASSIGN_OR_RETURN(number, as_unsigned(key, *value));
    return number;
  }

 private:
  // Null means the key is absent; a JSON null comes back as a real value. That lets required
  // fields tell the two apart while optional ones merge them. The pointer leads into the wrapped
  // object.
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // The system reads a path only up to a NUL, so a path holding one names another place: a
  // destination "/home/amy/Backups\0x" would be the folder Backups itself.
  static Result<std::string> checked_text(const char* key, const Json& value) {
    // get_ref throws when the value is not a string, so callers test is_string first.
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos)
      return fail(fmt::format("欄位 {} 不可含有 NUL 字元", key));
    return text;
  }
  static Result<std::uint64_t> as_unsigned(const char* key, const Json& value) {
    // The test has to come before get, which converts numbers silently: -5 would turn into
    // 18446744073709551611 and 1.5 into 1.
    if (!is_unsigned_integer(value)) return type_error(key, "非負整數", value);
    return value.get<std::uint64_t>();
  }
  // Returns the bare unexpected, which converts to a Result of whatever value type the calling
  // reader has.
  static std::unexpected<std::string> type_error(const char* key, const char* wanted,
                                                 const Json& value) {
    return fail(fmt::format("欄位 {} 需要{}，收到 {}", key, wanted, json_type_name(value)));
  }

  const Json& object_;
};

// Run before Fields, so that an array or a number is reported as such and not as a missing first
// field.
Result<void> require_object(const Json& json) {
  if (!json.is_object()) return fail(fmt::format("需要 JSON 物件，收到 {}", json_type_name(json)));
  return {};
}

}  // namespace

std::string default_schedule_mode() {
  return "smart";
}

void to_json(Json& json, const BackupProfile& p) {
  // Keys are written in the order they are assigned, so moving a line here changes the text of
  // profiles.json.
  json = Json::object();
  json["id"] = p.id;
  json["name"] = p.name;
  json["source_path"] = p.source_path;
  json["target_type"] = p.target_type;
  json["target_path"] = p.target_path;
  json["schedule_mode"] = p.schedule_mode;
  json["interval_minutes"] = p.interval_minutes;
  json["enabled"] = p.enabled;
  json["created_at"] = p.created_at;
  // An empty value is written as null and its key stays; optional_text reads it back as nothing.
  // Wrapping both branches in Json gives the conditional a single type.
  json["last_snapshot_at"] = p.last_snapshot_at ? Json(*p.last_snapshot_at) : Json(nullptr);
  json["snapshot_count"] = p.snapshot_count;
  json["max_snapshots"] = p.max_snapshots ? Json(*p.max_snapshots) : Json(nullptr);
  if (!p.exclusions.empty()) json["exclusions"] = p.exclusions;
  json["target_online"] = p.target_online;
  json["is_system_disk"] = p.is_system_disk;
}

Result<BackupProfile> profile_from_json(const Json& json) {
  HK_RETURN_IF_ERROR(require_object(json));
  Fields f(json);
  BackupProfile p;
  HK_ASSIGN_OR_RETURN(p.id, f.text("id"));
  HK_ASSIGN_OR_RETURN(p.name, f.text("name"));
  HK_ASSIGN_OR_RETURN(p.source_path, f.text("source_path"));
  HK_ASSIGN_OR_RETURN(p.target_type, f.text("target_type"));
  HK_ASSIGN_OR_RETURN(p.target_path, f.text("target_path"));
  // Missing or null becomes the default mode, but a text that is present is kept as it is,
  // whatever it says.
  std::optional<std::string> mode;
  HK_ASSIGN_OR_RETURN(mode, f.optional_text("schedule_mode"));
  p.schedule_mode = mode.value_or(default_schedule_mode());
  HK_ASSIGN_OR_RETURN(p.interval_minutes, f.unsigned_integer("interval_minutes"));
  HK_ASSIGN_OR_RETURN(p.enabled, f.boolean("enabled"));
  HK_ASSIGN_OR_RETURN(p.created_at, f.text("created_at"));
  HK_ASSIGN_OR_RETURN(p.last_snapshot_at, f.optional_text("last_snapshot_at"));
  HK_ASSIGN_OR_RETURN(p.snapshot_count, f.unsigned_integer("snapshot_count"));
  HK_ASSIGN_OR_RETURN(p.max_snapshots, f.optional_unsigned("max_snapshots"));
  std::optional<std::vector<std::string>> exclusions;
  HK_ASSIGN_OR_RETURN(exclusions, f.optional_texts("exclusions"));
  // Moving the optional lets value_or take the list out instead of copying it.
  p.exclusions = std::move(exclusions).value_or(std::vector<std::string>{});
  // Never read: recomputed from the destination whenever anyone looks.
  p.target_online = true;
  p.is_system_disk = false;
  return p;
}

// Reads only what the caller may choose. Keys such as id, created_at or snapshot_count are ignored
// if sent, like other unknown keys.
Result<NewProfileInput> new_profile_input_from_json(const Json& json) {
  HK_RETURN_IF_ERROR(require_object(json));
  Fields f(json);
  NewProfileInput in;
  HK_ASSIGN_OR_RETURN(in.name, f.text("name"));
  HK_ASSIGN_OR_RETURN(in.source_path, f.text("source_path"));
  HK_ASSIGN_OR_RETURN(in.target_type, f.text("target_type"));
  HK_ASSIGN_OR_RETURN(in.target_path, f.text("target_path"));
  std::optional<std::string> mode;
  HK_ASSIGN_OR_RETURN(mode, f.optional_text("schedule_mode"));
  in.schedule_mode = mode.value_or(default_schedule_mode());
  HK_ASSIGN_OR_RETURN(in.interval_minutes, f.unsigned_integer("interval_minutes"));
  HK_ASSIGN_OR_RETURN(in.enabled, f.boolean("enabled"));
  std::optional<std::vector<std::string>> exclusions;
  HK_ASSIGN_OR_RETURN(exclusions, f.optional_texts("exclusions"));
  in.exclusions = std::move(exclusions).value_or(std::vector<std::string>{});
  return in;
}

Result<UpdateProfileInput> update_profile_input_from_json(const Json& json) {
  HK_RETURN_IF_ERROR(require_object(json));
  Fields f(json);
  UpdateProfileInput in;
  HK_ASSIGN_OR_RETURN(in.profile_id, f.text("profile_id"));
  HK_ASSIGN_OR_RETURN(in.name, f.text("name"));
  HK_ASSIGN_OR_RETURN(in.target_type, f.text("target_type"));
  HK_ASSIGN_OR_RETURN(in.target_path, f.text("target_path"));
  // Required, unlike in a new profile: with a default, an update that left the mode out could turn
  // a "manual" profile into a "smart" one unnoticed.
  HK_ASSIGN_OR_RETURN(in.schedule_mode, f.text("schedule_mode"));
  HK_ASSIGN_OR_RETURN(in.interval_minutes, f.unsigned_integer("interval_minutes"));
  HK_ASSIGN_OR_RETURN(in.max_snapshots, f.optional_unsigned("max_snapshots"));
  // Stays optional instead of collapsing to an empty list: no value means keep the profile's
  // patterns, while [] is a real, empty list. For max_snapshots above, missing and null look the
  // same from here on.
  HK_ASSIGN_OR_RETURN(in.exclusions, f.optional_texts("exclusions"));
  return in;
}

std::string profiles_to_text(const std::vector<BackupProfile>& profiles) {
  return dump_pretty(Json(profiles));
}

// All or nothing: the list is returned only if every entry reads, so a caller cannot mistake part
// of a file for the whole. An empty array is valid and gives an empty list.
Result<std::vector<BackupProfile>> profiles_from_text(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_array()) return fail("profiles.json 的內容不是陣列");
  std::vector<BackupProfile> profiles;
  for (const auto& entry : *json) {
    auto profile = profile_from_json(entry);
    // The entry's own error is passed on unchanged: it names the field but not which profile in
    // the array was bad.
    if (!profile) return std::unexpected(profile.error());
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

}  // namespace hk
