// Result<T>: the one error channel of the engine. The error is the one-line text the
// command prints on stderr before exiting with status 1.
#pragma once

#include <expected>
#include <string>

namespace hk::standin {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace hk::standin
