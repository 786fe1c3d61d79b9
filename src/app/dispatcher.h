// The command dispatcher: one table from command name to typed arguments to handler. The
// bridge hands it a name and a JSON object of arguments; it decodes the arguments (rejecting
// a missing or ill-typed one with its own error text, naming the command and the argument),
// then runs the handler at once (plain commands) or on the blocking-task pool (asynchronous
// commands) and answers exactly once through the reply callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/json.h"
#include "support/result.h"

namespace hk {

struct AppState;
class Shell;
class BlockingPool;

// A required argument under `key`, decoded as T.
template <class T>
struct Arg {
  const char* key;
};
// An optional argument: missing and null both give an empty std::optional<T>.
template <class T>
struct OptionalArg {
  const char* key;
};

// Decoders for argument values. Records add an overload in their own namespace (found by
// argument-dependent lookup through std::type_identity<T>). The error is a short detail that
// the dispatcher puts into its sentence. No text argument may hold a NUL.
Result<std::string> decode_argument(const Json& value, std::type_identity<std::string>);
Result<bool> decode_argument(const Json& value, std::type_identity<bool>);
Result<std::uint64_t> decode_argument(const Json& value, std::type_identity<std::uint64_t>);

namespace internal {

std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view detail);
const Json* find_argument(const Json& args, const char* key);

template <class T>
Result<T> decode(std::string_view command, const Json& args, Arg<T> arg) {
  const Json* value = find_argument(args, arg.key);
  if (value == nullptr) return fail(missing_argument(command, arg.key));
  auto decoded = decode_argument(*value, std::type_identity<T>{});
  if (!decoded) return fail(invalid_argument(command, arg.key, decoded.error()));
  return decoded;
}

template <class T>
Result<std::optional<T>> decode(std::string_view command, const Json& args, OptionalArg<T> arg) {
  const Json* value = find_argument(args, arg.key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto decoded = decode_argument(*value, std::type_identity<T>{});
  if (!decoded) return fail(invalid_argument(command, arg.key, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

template <class T>
Json to_answer(const T& value) {
  return Json(value);
}
template <class T>
Json to_answer(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Turns whatever a handler returns (nothing, a value, a Result) into the bridge's answer.
template <class Fn, class... Values>
Result<Json> call_handler(Fn& fn, AppState& state, Shell& shell, Values&... values) {
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<Fn&, AppState&, Shell&, Values&...>)
      return fn(state, shell, values...);
    else if constexpr (std::is_invocable_v<Fn&, AppState&, Values&...>)
      return fn(state, values...);
    else if constexpr (std::is_invocable_v<Fn&, Shell&, Values&...>)
      return fn(shell, values...);
    else
      return fn(values...);
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    return Json(nullptr);
  } else if constexpr (requires(R r) {
                         r.has_value();
                         r.error();
                       }) {
    R result = call();
    if (!result) return fail(std::move(result).error());
    if constexpr (std::is_void_v<typename R::value_type>)
      return Json(nullptr);
    else
      return to_answer(*result);
  } else {
    return to_answer(call());
  }
}

}  // namespace internal

class Dispatcher {
 public:
  using Reply = std::function<void(Result<Json>)>;

  // `state`, `shell` and `pool` must outlive the dispatcher and every answer it sends.
  Dispatcher(AppState& state, Shell& shell, BlockingPool& pool);

  // Adds a command that runs to its end inside dispatch(), on the caller's thread. The handler
  // takes (AppState&, Shell&, args…), (AppState&, args…), (Shell&, args…) or (args…) and
  // returns nothing, a value with a JSON form, or a Result of one.
  template <class Fn, class... Params>
  void plain(std::string name, Fn fn, Params... params) {
    add(std::move(name), false, std::move(fn), params...);
  }

  // Adds a command whose handler runs on the blocking-task pool; dispatch() returns at once
  // and the answer comes from the pool's thread when the handler ends.
  template <class Fn, class... Params>
  void async(std::string name, Fn fn, Params... params) {
    add(std::move(name), true, std::move(fn), params...);
  }

  // Answers through `reply`, exactly once. Unknown names and argument errors answer at once.
  // Never throws: an exception escaping a handler becomes an error answer.
  void dispatch(std::string_view name, const Json& args, Reply reply);

  bool has_command(std::string_view name) const;
  std::vector<std::string> command_names() const;

 private:
  using Bound = std::function<Result<Json>()>;
  struct Command {
    bool asynchronous;
    std::function<Result<Bound>(const Json& args)> bind;
  };

  template <class Fn, class... Params>
  void add(std::string name, bool asynchronous, Fn fn, Params... params) {
    std::string command = name;
    auto bind = [this, command, fn = std::move(fn), params...](const Json& args) -> Result<Bound> {
      // Decode every argument first so that the first bad one is reported before anything runs.
      std::tuple decoded{internal::decode(command, args, params)...};
      std::optional<std::string> error;
      std::apply([&](auto&... d) { ((!error && !d ? (error = d.error(), 0) : 0), ...); }, decoded);
      if (error) return fail(*error);
      return Bound([this, fn,
                    values = std::apply([](auto&... d) { return std::tuple{std::move(*d)...}; },
                                        decoded)]() mutable -> Result<Json> {
        return std::apply(
            [&](auto&... v) { return internal::call_handler(fn, state_, shell_, v...); }, values);
      });
    };
    commands_[std::move(name)] = Command{asynchronous, std::move(bind)};
  }

  AppState& state_;
  Shell& shell_;
  BlockingPool& pool_;
  std::map<std::string, Command, std::less<>> commands_;  // filled before the shell runs
};

}  // namespace hk
