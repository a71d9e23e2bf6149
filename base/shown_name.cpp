#include "base/shown_name.h"

#include <string.h>

const char* show_name(const char* name) {
  // One thread: a message is printed before the buffers turn round.
  static char buffers[2][shown_name_bytes];
  static int next = 0;
  char escaped[5];
  const char* scan = name;
  while (*scan != 0 &&
         escape_name_byte(static_cast<unsigned char>(*scan), name_style::device, escaped) == 1)
    ++scan;
  if (*scan == 0)
    return name;
  char* buffer = buffers[next];
  next = 1 - next;
  char* out = buffer;
  char* end = buffer + shown_name_bytes - 4;  // room for "..." and the zero byte
  for (const char* from = name; *from != 0; ++from) {
    size_t length =
        escape_name_byte(static_cast<unsigned char>(*from), name_style::device, escaped);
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
