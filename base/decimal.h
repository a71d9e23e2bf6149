// The one reader of decimal numbers, for the manifest on the device and for fw-seal's command
// line, records and notes alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

// `length` characters of `text`: digits only, no sign, at most `largest`. In its one written
// form ("0", or no leading zero) unless `leading_zeros`. False for anything else, an empty text
// included.
inline bool parse_decimal(const char* text, size_t length, uint64_t largest, bool leading_zeros,
                          uint64_t* out) {
  if (length == 0 || (!leading_zeros && text[0] == '0' && length > 1))
    return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (digit > largest || value > (largest - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}
