/*
 * Turns key-file text into the 32-byte key and the 16-byte IV, and writes such a pair back out as
 * text. Reading tries each line against a table of two fields: value_of recognises the name,
 * decode_hex fills the bytes, and a line matching neither is skipped. It succeeds once both fields
 * have been seen, one time each.
 */
#include "seal/key_file.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "decrypt/hex_digits.h"
#include "decrypt/holders.h"

namespace {

void close_stream(FILE* stream) {
  fclose(stream);
}
using file_stream = holder<FILE*, nullptr, close_stream>;

// Decodes exactly `bytes` bytes of hex, with nothing but blanks after them.
bool decode_hex(const char* text, unsigned char* out, int bytes) {
  if (!decode_hex_bytes(text, out, bytes))
    return false;
  // Starts past the digits just decoded, so a failed decode has to return first. The newline that
  // fgets keeps passes as a blank; a 65th digit after a key fails the line.
  for (const char* rest = text + 2 * bytes; *rest != '\0'; ++rest) {
    if (!isspace(static_cast<unsigned char>(*rest)))
      return false;
  }
  return true;
}

// The value after "name =" when the line is such a line, else null.
const char* value_of(const char* line, const char* name) {
  size_t length = strlen(name);
  if (strncmp(line, name, length) != 0)
    return nullptr;
  line += length;
  while (*line == ' ' || *line == '\t')
    ++line;
  // "keys=1" also begins with "key", but its next character is "s", so it is turned away here.
  if (*line != '=')
    return nullptr;
  ++line;
  while (*line == ' ' || *line == '\t')
    ++line;
  return line;
}

}  // namespace

int read_key_file(const char* path, key_pair* out) {
  file_stream stream;
  stream.reset(fopen(path, "re"));
  if (!stream) {
    // Saved at once, since later library calls may change errno.
    int err = errno;
    fprintf(stderr, "%s: cannot read the key file (%d:%s)\n", path, err, strerror(err));
    return -1;
  }
  // `bytes` points into `out`, so a failed read can leave the pair partly filled. `line` is 0
  // until the field is seen, as line numbers start at 1.
  struct field {
    const char* name;
    unsigned char* bytes;
    int length;
    int line;
  } fields[] = {{"key", out->key, 32, 0}, {"iv", out->iv, 16, 0}};

  char line[512];
  int line_number = 0;
  while (fgets(line, sizeof line, stream.get()) != nullptr) {
    ++line_number;
    const char* start = line;
    while (isspace(static_cast<unsigned char>(*start)))
      ++start;
    for (field& f : fields) {
      const char* value = value_of(start, f.name);
      if (value == nullptr)
        continue;
      if (f.line != 0) {
        fprintf(stderr, "%s:%d: duplicated %s line (first at line %d)\n", path, line_number, f.name,
                f.line);
        return -1;
      }
      if (!decode_hex(value, f.bytes, f.length)) {
        fprintf(stderr, "%s:%d: malformed %s line (expected %d hex digits)\n", path, line_number,
                f.name, 2 * f.length);
        return -1;
      }
      f.line = line_number;
    }
  }
  for (const field& f : fields) {
    if (f.line == 0) {
      fprintf(stderr, "%s: no %s line\n", path, f.name);
      return -1;
    }
  }
  return 0;
}

int write_key_file(int fd, const key_pair& pair) {
  char text[128];
  int length = snprintf(text, sizeof text, "key=");
  for (unsigned char byte : pair.key)
    length += snprintf(text + length, 3, "%02x", byte);
  length += snprintf(text + length, sizeof text - static_cast<size_t>(length), "\niv=");
  for (unsigned char byte : pair.iv)
    length += snprintf(text + length, 3, "%02x", byte);
  length += snprintf(text + length, sizeof text - static_cast<size_t>(length), "\n");
  const char* next = text;
  // The text is 4 + 64 + 4 + 32 + 1 = 105 characters. One write may take only part of it, so the
  // loop goes on from where the last one stopped.
  while (length > 0) {
    ssize_t done = write(fd, next, static_cast<size_t>(length));
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return -1;
    next += done;
    length -= static_cast<int>(done);
  }
  return 0;
}
