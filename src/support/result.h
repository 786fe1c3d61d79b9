// Result<T>: the one error channel of the core. The error is the user-facing text,
// worded exactly as the product shows it.
#pragma once

#include <expected>
#include <string>

namespace hk {

template <class T = void>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("找不到指定的設定檔");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace hk

// Evaluates `expr` (a Result); on error returns the error from the enclosing function,
// otherwise assigns the value to `lhs`. Keeps field-by-field readers flat.
#define HK_ASSIGN_OR_RETURN(lhs, expr)                                      \
  do {                                                                      \
    auto hk_result_ = (expr);                                               \
    if (!hk_result_) return std::unexpected(std::move(hk_result_).error()); \
    lhs = std::move(*hk_result_);                                           \
  } while (false)

// Evaluates `expr` (a Result<void>) and returns its error from the enclosing function.
#define HK_RETURN_IF_ERROR(expr)                                            \
  do {                                                                      \
    auto hk_result_ = (expr);                                               \
    if (!hk_result_) return std::unexpected(std::move(hk_result_).error()); \
  } while (false)
