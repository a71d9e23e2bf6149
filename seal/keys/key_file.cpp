#include "seal/keys/key_file.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/hex_digits.h"
#include "base/holders.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"

namespace {

void close_stream(FILE* stream) {
  fclose(stream);
}
using file_stream = holder<FILE*, nullptr, close_stream>;

// Decodes exactly `bytes` bytes of hex, with nothing but blanks after them.
bool decode_hex(const char* text, unsigned char* out, int bytes) {
  if (!decode_hex_bytes(text, out, bytes))
    return false;
  for (const char* rest = text + 2 * bytes; *rest != '\0'; ++rest) {
    if (!isspace(static_cast<unsigned char>(*rest)))
      return false;
  }
  return true;
}

// The device's position tables hold each digit at most 2 * bytes - 1 times (63 for the key,
// 31 for the IV); the build refuses a key beyond that, and so does fw-seal.
bool repeats_a_digit_too_often(const unsigned char* bytes, int length) {
  int counts[16] = {};
  for (int i = 0; i < length; ++i) {
    ++counts[bytes[i] >> 4];
    ++counts[bytes[i] & 15];
  }
  for (int count : counts) {
    if (count > 2 * length - 1)
      return true;
  }
  return false;
}

// The value after "name =" when the line is such a line, else null.
const char* value_of(const char* line, const char* name) {
  size_t length = strlen(name);
  if (strncmp(line, name, length) != 0)
    return nullptr;
  line += length + strspn(line + length, " \t");
  return *line == '=' ? line + 1 + strspn(line + 1, " \t") : nullptr;
}

}  // namespace

bool read_key_file(const char* path, key_pair* out, std::vector<std::string>* warnings,
                   std::string* err) {
  file_stream stream(fopen(path, "re"));
  std::string shown = shown_name(path);
  if (!stream) {
    return failed(err, shown + ": cannot read the key file (" + errno_text(errno) + ")");
  }
  // The key decrypts every package of the fleet: only its owner should read it.
  struct stat status;
  if (fstat(fileno(stream.get()), &status) == 0 && (status.st_mode & 044) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    warnings->push_back(shown + ": the key file is readable by group or others (mode " + mode +
                        "); chmod 600 it");
  }
  struct field {
    const char* name;
    unsigned char* bytes;
    int length;
    int line;
  } fields[] = {{"key", out->key, 32, 0}, {"iv", out->iv, 16, 0}};

  // Whole lines of any length, as the build's reader takes them: a long line is never split
  // into a second one.
  heap_memory buffer;
  char* line = nullptr;
  size_t capacity = 0;
  int line_number = 0;
  for (ssize_t length; (length = getline(&line, &capacity, stream.get())) >= 0;) {
    buffer.release();
    buffer.reset(line);
    ++line_number;
    const char* start = line;
    while (isspace(static_cast<unsigned char>(*start)))
      ++start;
    for (field& f : fields) {
      const char* value = value_of(start, f.name);
      if (value == nullptr)
        continue;
      if (f.line != 0) {
        return failed(err, shown + ":" + std::to_string(line_number) + ": duplicated " + f.name +
                               " line (first at line " + std::to_string(f.line) + ")");
      }
      if (!decode_hex(value, f.bytes, f.length)) {
        return failed(err, shown + ":" + std::to_string(line_number) + ": malformed " + f.name +
                               " line (expected " + std::to_string(2 * f.length) + " hex digits)");
      }
      if (repeats_a_digit_too_often(f.bytes, f.length)) {
        return failed(err, shown + ":" + std::to_string(line_number) + ": the " + f.name +
                               " repeats one digit more than " + std::to_string(f.length * 2 - 1) +
                               " times, which the position tables cannot hold");
      }
      f.line = line_number;
    }
  }
  buffer.release();
  buffer.reset(line);
  for (const field& f : fields) {
    if (f.line == 0) {
      return failed(err, shown + ": no " + f.name + " line");
    }
  }
  return true;
}
