/*
 * Reads single fields of a manifest line as zero-terminated text in the caller's buffer.
 * next_field cuts a line at its blanks, the checks hold each piece to its allowed spelling, and
 * the two in-place decoders replace a field with what it stands for, so a field can be decoded
 * only once. Nothing is allocated here and no state is kept between calls.
 */
#include "manifest/manifest_fields.h"

#include <string.h>

#include "base/decimal.h"
#include "base/hex_digits.h"

namespace {

struct kind_word {
  manifest_kind kind;
  const char* word;
};
// Read in both directions, by kind_from_word and kind_name: a kind left out here would be refused
// in entry lines and named "?".
constexpr kind_word kind_words[] = {
    {manifest_kind::directory, "dir"},    {manifest_kind::payload, "payload"},
    {manifest_kind::plain, "plain"},      {manifest_kind::link, "link"},
    {manifest_kind::char_device, "char"}, {manifest_kind::block_device, "block"},
    {manifest_kind::fifo, "fifo"},        {manifest_kind::socket, "socket"},
};

}  // namespace

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool parse_number(const char* text, uint64_t largest, uint64_t* out) {
  return parse_decimal(text, strlen(text), largest, false, out);
}

// A zero byte is no hex digit, so a text shorter than `digits` fails at its end. Zero digits pass,
// which is_xattr_list needs for an empty value.
bool is_lower_hex(const char* text, size_t digits) {
  for (size_t i = 0; i < digits; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Lower-case hex of at least one byte, decoded over itself (each byte lands before its digits).
bool decode_hex_in_place(char* text, size_t* length) {
  size_t digits = strlen(text);
  if (digits == 0 || digits % 2 != 0 || !is_lower_hex(text, digits))
    return false;
  // 2e2e2f78 becomes the four bytes "../x" with the old digits 2f78 still behind them: the result
  // has no zero byte at its end, and only `*length` bounds it.
  decode_hex_bytes(text, reinterpret_cast<unsigned char*>(text), static_cast<int>(digits / 2));
  *length = digits / 2;
  return true;
}

// sha256sum's escapes, "\\" and "\n", undone in place; false on any other.
bool unescape_in_place(char* name, bool* escaped) {
  char* to = name;
  *escaped = false;
  // Two characters shrink to one, so `to` never overtakes `from`. A backslash at the very end is
  // followed by the zero byte and is refused; by then the name may be partly rewritten.
  for (const char* from = name; *from != 0; ++from) {
    if (*from != '\\') {
      *to++ = *from;
    } else if (from[1] == '\\' || from[1] == 'n') {
      *to++ = from[1] == 'n' ? '\n' : '\\';
      *escaped = true;
      ++from;
    } else {
      return false;
    }
  }
  *to = 0;
  return true;
}

// "setup", "setup/<path>" without empty, "." or ".." parts, or "flash.bin".
bool is_package_name(const char* name) {
  if (strcmp(name, manifest_root_name) == 0 || strcmp(name, manifest_image_name) == 0)
    return true;
  if (!starts_with(name, "setup/"))
    return false;
  const char* part = name + 6;
  while (true) {
    const char* slash = strchr(part, '/');
    size_t length = slash == nullptr ? strlen(part) : static_cast<size_t>(slash - part);
    // An empty part also covers "setup/" alone, a doubled slash and a slash at the end; "..." is
    // an ordinary name.
    if (length == 0 || (length == 1 && part[0] == '.') ||
        (length == 2 && part[0] == '.' && part[1] == '.')) {
      return false;
    }
    if (slash == nullptr)
      return true;
    part = slash + 1;
  }
}

bool is_label(const char* text) {
  size_t length = strlen(text);
  if (length == 0 || length > 64)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_label_character(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

bool parse_yes_no(const char* text, bool* out) {
  if (strcmp(text, "yes") != 0 && strcmp(text, "no") != 0)
    return false;
  *out = text[0] == 'y';
  return true;
}

// Splits off the next blank-separated field of `*rest`; null when there is none.
char* next_field(char** rest) {
  char* field = *rest;
  char* blank = strchr(field, ' ');
  // The last field of a line has no blank after it, so it is not returned but stays in `*rest`,
  // where the callers pick it up. Two blanks in a row give an empty field.
  if (blank == nullptr)
    return nullptr;
  *blank = 0;
  *rest = blank + 1;
  return field;
}

// NAMEHEX=VALUEHEX,... with names strictly ascending; checked only, decoded when compared.
bool is_xattr_list(const char* text) {
  if (strcmp(text, "-") == 0)
    return true;
  const char* previous = nullptr;
  size_t previous_length = 0;
  for (const char* item = text;;) {
    const char* equals = strchr(item, '=');
    const char* comma = strchr(item, ',');
    const char* end = comma == nullptr ? item + strlen(item) : comma;
    // The search for '=' can run past the comma: in "61,62=78" the first item has none of its own,
    // and equals >= end catches that. A name needs at least one byte, a value may be empty.
    if (equals == nullptr || equals >= end || equals == item || (equals - item) % 2 != 0 ||
        !is_lower_hex(item, static_cast<size_t>(equals - item)) || (end - equals - 1) % 2 != 0 ||
        !is_lower_hex(equals + 1, static_cast<size_t>(end - equals - 1))) {
      return false;
    }
    size_t length = static_cast<size_t>(equals - item);
    // The common prefix decides, then the length: 61 before 6162 passes, 6162 before 61 and 61
    // twice are refused. Digits sort before a to f in ASCII, so the order of the hex is the order
    // of the decoded names.
    if (previous != nullptr) {
      int order = memcmp(previous, item, length < previous_length ? length : previous_length);
      if (order > 0 || (order == 0 && previous_length >= length))
        return false;
    }
    previous = item;
    previous_length = length;
    if (comma == nullptr)
      return true;
    // After a comma at the end the next item is empty, and the check for '=' refuses it.
    item = comma + 1;
  }
}

bool is_label_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         strchr("._,+-", c) != nullptr;
}

const char* kind_name(manifest_kind kind) {
  for (const kind_word& word : kind_words) {
    if (word.kind == kind)
      return word.word;
  }
  return "?";
}

bool kind_from_word(const char* word, manifest_kind* out) {
  for (const kind_word& known : kind_words) {
    if (strcmp(word, known.word) == 0) {
      *out = known.kind;
      return true;
    }
  }
  return false;
}
