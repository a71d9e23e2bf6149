/*
 * Writes bytes as lowercase hexadecimal, two digits for each byte.
 */
#include "seal/io/hex_text.h"

std::string hex_text(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // High half first: 0x3f gives "3", then "f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string hex_text(const std::string& bytes) {
  return hex_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
