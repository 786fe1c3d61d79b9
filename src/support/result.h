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
