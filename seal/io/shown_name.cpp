/*
 * Escapes a name byte by byte, with short escapes where they exist and octal for other bytes
 * outside printable ASCII.
 */
#include "seal/io/shown_name.h"

#include <stdio.h>

std::string shown_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += "\\ ";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char octal[5];
          // Three digits keep a digit that follows from joining the escape: the bytes 0xC3 0xA9
          // become \303\251. Four characters and the ending zero fill the buffer.
          snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}
