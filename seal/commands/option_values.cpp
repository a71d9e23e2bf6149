/*
 * Turns the text of an option's value into bytes, numbers or a yes/no, judging the whole string.
 * The functions return false for text they refuse and leave the message to the caller. The ones
 * for numbers parse into locals first, so a refused value leaves *out as it was.
 */
#include "seal/commands/option_values.h"

#include "base/decimal.h"
#include "base/hex_digits.h"
#include "manifest/manifest_format.h"

bool read_trailer(const std::string& text, unsigned char* out) {
  return text.size() == 16 && decode_hex_bytes(text.c_str(), out, 8);
}

bool read_security_version(const std::string& text, uint32_t* out) {
  uint64_t value = 0;
  if (!parse_decimal(text.data(), text.size(), UINT32_MAX, false, &value))
    return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool is_label(const std::string& text) {
  for (char c : text) {
    if (!is_label_character(static_cast<unsigned char>(c)))
      return false;
  }
  return !text.empty() && text.size() <= 64;
}

bool read_owner(const std::string& text, owner_override* out) {
  size_t colon = text.find(':');
  uint64_t uid = 0;
  uint64_t gid = 0;
  if (colon == std::string::npos || !parse_decimal(text.data(), colon, UINT32_MAX, true, &uid) ||
      !parse_decimal(text.data() + colon + 1, text.size() - colon - 1, UINT32_MAX, true, &gid)) {
    return false;
  }
  *out = {true, static_cast<uint32_t>(uid), static_cast<uint32_t>(gid)};
  return true;
}

bool read_seconds(const std::string& text, int* out) {
  uint64_t value = 0;
  // Nine characters at most keep the value within an int: 999999999 passes, but 0000000001 is
  // refused for its length.
  if (text.size() > 9 || !parse_decimal(text.data(), text.size(), 999999999, true, &value) ||
      value == 0) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

bool read_yes_no(const std::string& text, int* out) {
  if (text != "yes" && text != "no")
    return false;
  *out = text == "yes" ? 1 : 0;
  return true;
}
