/*
 * Returns a name as it is, or escapes it into one of two buffers that take turns. The backslash is
 * escaped too, so an escape in the output cannot be mistaken for one in the name; bytes from 0x80
 * up pass unchanged.
 */
#include "decrypt/shown_name.h"

#include <string.h>

namespace {

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '\\';
}

}  // namespace

const char* show_name(const char* name) {
  // One thread: a message is printed before the buffers turn round.
  static char buffers[2][shown_name_bytes];
  static int next = 0;
  const char* scan = name;
  while (*scan != 0 && !needs_escape(static_cast<unsigned char>(*scan)))
    ++scan;
  if (*scan == 0)
    return name;
  char* buffer = buffers[next];
  next = 1 - next;
  char* out = buffer;
  char* end = buffer + shown_name_bytes - 4;  // room for "..." and the zero byte
  for (const char* from = name; *from != 0; ++from) {
    auto c = static_cast<unsigned char>(*from);
    char escaped[5] = {static_cast<char>(c), 0};
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
      escaped[0] = '\\';
      escaped[1] = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
      escaped[2] = 0;
    } else if (needs_escape(c)) {
      escaped[0] = '\\';
      // The byte 0x1b gives the digits 0, 3 and 3.
      escaped[1] = static_cast<char>('0' + (c >> 6));
      escaped[2] = static_cast<char>('0' + ((c >> 3) & 7));
      escaped[3] = static_cast<char>('0' + (c & 7));
      escaped[4] = 0;
    }
    size_t length = strlen(escaped);
    // An escape goes in whole or not at all, so the cut never splits one.
    if (out + length > end) {
      memcpy(out, "...", 3);
      out += 3;
      break;
    }
    memcpy(out, escaped, length);
    out += length;
  }
  *out = 0;
  return buffer;
}
