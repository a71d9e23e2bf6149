/*
 * Builds the JSON output as plain strings, with no document tree in between. The work rests on
 * json_string, which walks a text one UTF-8 sequence at a time and copies, escapes or replaces it;
 * the member and list builders join its results, and the error document prints one to standard
 * output. Keys and command names are pasted in as they are, so they must need no escaping.
 */
#include "seal/io/json.h"

#include <stdio.h>

#include "seal/io/hex_text.h"

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0.
size_t utf8_length(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  size_t length = first < 0x80         ? 1
                  : (first >> 5) == 6  ? 2
                  : (first >> 4) == 14 ? 3
                  : (first >> 3) == 30 ? 4
                                       : 0;
  if (length == 0 || at + length > text.size())
    return 0;
  // The mask keeps the payload bits of the first byte. For 0xC3 0xA9 the length is 2 and the mask
  // 0x1f, so the code starts as 3; the second byte adds 0x29 and makes it 0xE9.
  unsigned long code = length == 1 ? first : first & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80)
      return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  static const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
    return 0;
  return length;
}

}  // namespace

std::string json_string(const std::string& text, bool* valid) {
  std::string out = "\"";
  bool all_valid = true;
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_length(text, at);
    if (length == 0) {
      out += "\\ufffd";
      all_valid = false;
      // Skipping a single byte lets decoding resume at the next one, so a good sequence after a
      // stray byte is kept. A sequence cut short gives one U+FFFD for each of its bytes.
      ++at;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (length > 1) {
      out.append(text, at, length);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    at += length;
  }
  if (valid != nullptr)
    *valid = all_valid;
  return out + "\"";
}

std::string json_text_members(const std::string& key, const std::string& text) {
  bool valid = true;
  std::string out = "\"" + key + "\": " + json_string(text, &valid);
  if (!valid)
    out += ", \"" + key + "_hex\": \"" + hex_text(text) + "\"";
  return out;
}

std::string json_strings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i)
    out += (i == 0 ? "" : ", ") + json_string(texts[i]);
  return out + "]";
}

void print_json_error(const char* command, const std::string& error) {
  // Without a newline, find gives npos and substr keeps the whole error.
  printf("{\"schema\": %d, \"command\": \"%s\", \"error\": %s}\n", json_schema, command,
         json_string(error.substr(0, error.find('\n'))).c_str());
}
