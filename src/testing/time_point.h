// Test helper: an instant written as RFC 3339 text, as records carry them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "support/time.h"

namespace hk::testing {

// The instant of `rfc3339`; a text that does not parse fails the test.
inline Clock::time_point at(std::string_view rfc3339) {
  std::optional<ParsedTime> parsed = parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed) << rfc3339;
  if (!parsed) return {};
  return Clock::time_point(parsed->seconds) + parsed->subsecond;
}

}  // namespace hk::testing
