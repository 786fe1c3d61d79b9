/*
 * Looks a command up by name, binds its JSON arguments to typed values, and runs the resulting
 * work on the caller's thread or on the pool. Binding ends before any work is queued, so a bad
 * argument is answered on the caller's thread even for an asynchronous command. The decoders check
 * the JSON type before converting, and their short details are wrapped into full sentences by the
 * helpers in internal.
 */
#include "app/dispatcher.h"

#include <exception>

#include "app/blocking_pool.h"

namespace hk {

namespace {

std::unexpected<std::string> wanted(const char* what, const Json& value) {
  return fail(fmt::format("需要{}，收到 {}", what, json_type_name(value)));
}

// The last line of defence: no exception crosses into the shell.
Result<Json> run_guarded(const std::function<Result<Json>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(fmt::format("內部錯誤：{}", e.what()));
  } catch (...) {
    return fail("內部錯誤：未知的例外");
  }
}

}  // namespace

Result<std::string> decode_argument(const Json& value, std::type_identity<std::string>) {
  if (!value.is_string()) return wanted("文字", value);
  // A path handed to the system ends at a NUL: "/home/amy/Backups\0/x" would name the folder.
  const std::string& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return fail("文字不可含有 NUL 字元");
  return text;
}

Result<bool> decode_argument(const Json& value, std::type_identity<bool>) {
  if (!value.is_boolean()) return wanted("布林值", value);
  return value.get<bool>();
}

Result<std::uint64_t> decode_argument(const Json& value, std::type_identity<std::uint64_t>) {
  if (!is_unsigned_integer(value)) return wanted("非負整數", value);
  return value.get<std::uint64_t>();
}

namespace internal {

std::string missing_argument(std::string_view command, std::string_view key) {
  return fmt::format("命令 {} 缺少參數 {}", command, key);
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return fmt::format("命令 {} 的參數 {} 無效：{}", command, key, detail);
}

// Null means the key is absent. A key holding JSON null still gives a pointer, so a required
// argument fails by type while an optional one counts it as empty.
const Json* find_argument(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace internal

Dispatcher::Dispatcher(AppState& state, Shell& shell, BlockingPool& pool)
    : state_(state), shell_(shell), pool_(pool) {}

void Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return reply(fail(fmt::format("未知的命令：{}", name)));
  if (!args.is_null() && !args.is_object())
    return reply(fail(fmt::format("命令 {} 的參數必須是 JSON 物件", name)));
  // Null stands for "no arguments", so a command without required parameters can be called with
  // null or {}.
  static const Json kNoArguments = Json::object();
  auto bound = it->second.bind(args.is_null() ? kNoArguments : args);
  if (!bound) return reply(fail(bound.error()));
  if (!it->second.asynchronous) return reply(run_guarded(*bound));
  // By now the work owns its decoded values, so the task needs neither args nor name after
  // dispatch() returns.
  pool_.submit([work = std::move(*bound), reply = std::move(reply)] { reply(run_guarded(work)); });
}

bool Dispatcher::has_command(std::string_view name) const {
  return commands_.contains(name);
}

std::vector<std::string> Dispatcher::command_names() const {
  std::vector<std::string> names;
  // The table is an ordered map, so the names come out sorted.
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

}  // namespace hk
