// Hex digits, read the same way by the key material, the key-file reader and fw-seal.
#pragma once

// The value of a hex digit of either case, or -1.
inline int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes the first 2 * `bytes` characters of `text` into `out`; false at the first character
// that is not a hex digit (the end of the text included).
inline bool decode_hex_bytes(const char* text, unsigned char* out, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    int high = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
    int low = high < 0 ? -1 : hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (low < 0)
      return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}
