/*
 * Runs parse_decimal over a table of texts, each with its bound and leading-zero flag, and checks
 * both the verdict and the output value, so accepted and refused numbers share one loop.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// One reader for every number of the manifest, the record and the command line: its one
// written form, its bound, and nothing else.
TEST(Decimal, ANumberIsReadInItsOneFormWithinItsBound) {
  // The bound is tested before each multiplication: in 4294967296 the last digit 6 meets the value
  // 429496729, above (4294967295 - 6) / 10 = 429496728, so it is refused without overflow.
  const struct {
    const char* text;
    uint64_t largest;
    bool leading_zeros;
    bool read;
    uint64_t value;
  } cases[] = {
      {"0", 10, false, true, 0},
      {"7", 10, false, true, 7},
      {"10", 10, false, true, 10},
      {"11", 10, false, false, 0},
      {"1", 0, false, false, 0},
      {"4294967295", UINT32_MAX, false, true, UINT32_MAX},
      {"4294967296", UINT32_MAX, false, false, 0},
      {"18446744073709551615", UINT64_MAX, false, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, false, 0},
      {"007", 10, false, false, 0},
      {"007", 10, true, true, 7},
      {"", 10, true, false, 0},
      {"-1", 10, false, false, 0},
      {"+1", 10, false, false, 0},
      {"1 ", 10, false, false, 0},
      {"1x", 10, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a refused parse that stored its partial value would show.
    uint64_t value = 12345;
    EXPECT_EQ(parse_decimal(c.text, strlen(c.text), c.largest, c.leading_zeros, &value), c.read);
    EXPECT_EQ(value, c.read ? c.value : 12345u) << "a refused number must leave the value alone";
  }
}

}  // namespace
