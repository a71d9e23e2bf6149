// Names as the messages show them. A package chooses its own names, and no byte of one may
// forge or hide a line of a log or move a terminal's cursor. Two styles, one table:
// - the device's (show_name): "\\" for a backslash, "\t", "\n", "\r", and three octal
//   digits for any other byte below 0x20 and for 0x7f; every other byte stands for itself;
// - fw-seal's (shown_name), as `ls -b` shows a name: also "\a", "\b", "\v", "\f", "\ " for a
//   blank, and three octal digits for every byte from 0x7f up.
#pragma once

#include <stddef.h>

#include <string>

#include "base/package_layout.h"

enum class name_style { device, ls_escaped };

// The form of one byte of a name in `style`: writes at most four characters and a zero byte
// to `out` and returns their number.
inline size_t escape_name_byte(unsigned char c, name_style style, char* out) {
  const bool ls = style == name_style::ls_escaped;
  // Bytes shown as a backslash and a letter: the first four in both styles, the rest in ls's.
  static constexpr char letters[][2] = {{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'},
                                        {'\r', 'r'},  {'\a', 'a'}, {'\b', 'b'},
                                        {'\v', 'v'},  {'\f', 'f'}, {' ', ' '}};
  const size_t lettered = ls ? sizeof letters / sizeof letters[0] : 4;
  for (size_t i = 0; i < lettered; ++i) {
    if (c == static_cast<unsigned char>(letters[i][0])) {
      out[0] = '\\';
      out[1] = letters[i][1];
      out[2] = 0;
      return 2;
    }
  }
  if (c < 0x20 || c == 0x7f || (ls && c > 0x7f)) {
    out[0] = '\\';
    out[1] = static_cast<char>('0' + (c >> 6));
    out[2] = static_cast<char>('0' + ((c >> 3) & 7));
    out[3] = static_cast<char>('0' + (c & 7));
    out[4] = 0;
    return 4;
  }
  out[0] = static_cast<char>(c);
  out[1] = 0;
  return 1;
}

// The device's messages: a name of the tree and 256 bytes more, each byte in up to four
// characters; a longer name ends in "...".
inline constexpr size_t shown_name_bytes = 4 * (tree_path_bytes + 256) + 4;

// `name` itself when no byte of it needs escaping, else its escaped form in the device's style.
// An escaped form lives in one of two static buffers, so one message can show two names; it is
// valid until the second call after this one.
const char* show_name(const char* name);

// fw-seal's messages: the whole name in the `ls -b` style.
inline std::string shown_name(const std::string& name) {
  std::string out;
  char escaped[5];
  for (unsigned char c : name)
    out.append(escaped, escape_name_byte(c, name_style::ls_escaped, escaped));
  return out;
}
