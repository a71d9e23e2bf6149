/*
 * Turns a manifest's text into a sorted table of records in one pass, cutting and decoding the
 * text where it lies. parse_manifest_text sizes the table by the number of lines and gives each
 * line to the parser, which picks a reader by format and prefix and adds records in ascending
 * order. Digest lines then walk the same table and fill in the hashes, and finish checks what only
 * the whole text can show. find_manifest_record relies on the order that add_record enforces.
 */
#include "manifest/manifest_format.h"

#include <errno.h>
#include <linux/limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "base/decimal.h"
#include "base/hex_digits.h"
#include "manifest/manifest_fields.h"

namespace {

// The largest 32-bit value, so the casts to uint32_t below lose nothing.
constexpr uint64_t largest_id = 4294967295u;
constexpr uint64_t largest_size = 999999999999u;  // twelve digits

// The header lines of format 2, in the order they must come.
enum header_key {
  key_version,
  key_sealing_key,
  key_security_version,
  key_compatible,
  key_release,
  key_image_trailer,
  key_image,
  key_all_xattrs,
  header_key_count,
};
// Indexed by header_key: both lists must keep the same order.
constexpr const char* header_words[header_key_count] = {
    "fw-seal-version", "sealing-key", "security-version", "compatible", "release",
    "image-trailer",   "image",       "all-xattrs",
};

// The state carried from line to line. A method that returns false has left its reason in `what`,
// and the parse ends there.
struct parser {
  parsed_manifest* out;
  manifest_record* table;
  // Used as an index into `table`: it also steps over records that take no digest, and a value
  // other than zero means that the entries are over.
  size_t digests = 0;  // digest lines read so far
  int header_seen[header_key_count] = {};
  int next_header = 0;
  bool trailer_seen = false;  // format 1
  const char* what = nullptr;

  // Returns false so that a check can be written as `test || fail(why)`.
  bool fail(const char* why) {
    what = why;
    return false;
  }

  bool header_line(char* line) {
    if (!starts_with(line, "# "))
      return fail("not a line of this format");
    char* rest = line + 2;
    char* word = next_field(&rest);
    int key = 0;
    while (word != nullptr && key < header_key_count && strcmp(word, header_words[key]) != 0)
      ++key;
    if (word == nullptr || key == header_key_count)
      return fail("not a line of this format");
    // Only "compatible" may repeat, and only in one run: after "release" next_header is 4, so a
    // further "compatible", key 3, is refused. No header line may follow an entry.
    if (out->count != 0 || key < next_header || (header_seen[key] != 0 && key != key_compatible)) {
      return fail("a header line out of its place");
    }
    // Going from security-version (2) to image-trailer (5) passes over compatible and release, the
    // two that may be absent.
    for (int skipped = next_header; skipped < key; ++skipped) {
      if (header_seen[skipped] == 0 && skipped != key_compatible && skipped != key_release)
        return fail("a header line is missing");
    }
    next_header = key;
    ++header_seen[key];
    manifest_info& info = out->info;
    uint64_t number = 0;
    switch (key) {
      case key_version:
        info.fw_seal_version = rest;
        return is_label(rest) || fail("malformed fw-seal version");
      case key_sealing_key:
        info.sealing_key = rest;
        return (strlen(rest) == 16 && is_lower_hex(rest, 16)) || fail("malformed sealing key");
      case key_security_version:
        if (!parse_number(rest, largest_id, &number))
          return fail("malformed security version");
        info.security_version = static_cast<uint32_t>(number);
        return true;
      case key_compatible:
        // Tested before the store, since the array has a fixed size: a seventeenth string is
        // refused.
        if (info.compatible_count == manifest_compatible_limit)
          return fail("too many compatible strings");
        info.compatible[info.compatible_count++] = rest;
        return is_label(rest) || fail("malformed compatible string");
      case key_release:
        info.release = rest;
        return is_label(rest) || fail("malformed release");
      case key_image_trailer:
        return parse_yes_no(rest, &info.image_trailer) || fail("malformed image-trailer line");
      case key_image:
        return parse_yes_no(rest, &info.has_image) || fail("malformed image line");
      default:
        return parse_yes_no(rest, &info.all_xattrs) || fail("malformed all-xattrs line");
    }
  }

  bool add_record(const manifest_record& record) {
    if (!is_package_name(record.name))
      return fail("not a name of a package");
    // Strictly ascending, so this refuses duplicates too, and the binary search can rely on it.
    if (out->count > 0 && strcmp(table[out->count - 1].name, record.name) >= 0)
      return fail("names out of order");
    table[out->count++] = record;
    return true;
  }

  bool entry_line(char* line) {
    if (digests != 0)
      return fail("an entry after the digests");
    // header_line notices a gap only when a later header follows it; this also catches headers
    // missing at the end, such as all-xattrs.
    for (int key = 0; key < header_key_count; ++key) {
      if (header_seen[key] == 0 && key != key_compatible && key != key_release)
        return fail("a header line is missing");
    }
    char* rest = line + 8;
    // Seven fields that each end in a blank; whatever remains is the name, which may therefore
    // hold blanks itself.
    char* fields[7];
    for (char*& field : fields) {
      field = next_field(&rest);
      if (field == nullptr)
        return fail("malformed entry");
    }
    manifest_record record = {};
    record.name = rest;
    record.size = -1;
    record.xattrs = fields[6];
    bool known = kind_from_word(fields[0], &record.kind);
    uint64_t uid = 0;
    uint64_t gid = 0;
    // Exactly four octal digits, so the strtoul below cannot fail or exceed 07777.
    if (!known || strlen(fields[1]) != 4 || strspn(fields[1], "01234567") != 4 ||
        !parse_number(fields[2], largest_id, &uid) || !parse_number(fields[3], largest_id, &gid)) {
      return fail("malformed entry");
    }
    record.mode = static_cast<unsigned>(strtoul(fields[1], nullptr, 8));
    record.uid = static_cast<uint32_t>(uid);
    record.gid = static_cast<uint32_t>(gid);
    if (!detail(fields[4], &record))
      return fail("malformed entry");
    if (strcmp(fields[5], "-") != 0) {
      if (!decode_hex_in_place(fields[5], &record.capability_length))
        return fail("malformed entry");
      record.capability = reinterpret_cast<unsigned char*>(fields[5]);
    }
    // The header lines are complete by now, so all_xattrs is already known.
    if (!is_xattr_list(record.xattrs) || (!out->info.all_xattrs && strcmp(record.xattrs, "-") != 0))
      return fail("malformed entry");
    bool escaped = false;
    // Unescaped before add_record, so that names are checked, ordered and later looked up in their
    // real form.
    if (!unescape_in_place(rest, &escaped))
      return fail("malformed name");
    record.has_digest =
        record.kind == manifest_kind::payload || record.kind == manifest_kind::plain;
    return add_record(record);
  }

  bool detail(char* text, manifest_record* record) {
    uint64_t number = 0;
    switch (record->kind) {
      case manifest_kind::payload:
      case manifest_kind::plain:
        if (!parse_number(text, largest_size, &number))
          return false;
        record->size = static_cast<int64_t>(number);
        return true;
      case manifest_kind::link:
        if (!decode_hex_in_place(text, &record->target_length))
          return false;
        record->target = reinterpret_cast<unsigned char*>(text);
        return true;
      case manifest_kind::char_device:
      case manifest_kind::block_device: {
        // "1:3" is cut at the colon and read as major 1, minor 3.
        char* colon = strchr(text, ':');
        uint64_t major = 0;
        uint64_t minor = 0;
        if (colon == nullptr)
          return false;
        *colon = 0;
        if (!parse_number(text, largest_id, &major) || !parse_number(colon + 1, largest_id, &minor))
          return false;
        record->device_major = static_cast<uint32_t>(major);
        record->device_minor = static_cast<uint32_t>(minor);
        return true;
      }
      // Directories, fifos and sockets have no detail.
      default:
        return strcmp(text, "-") == 0;
    }
  }

  bool size_line(char* line) {
    if (digests != 0)
      return fail("a size line after the digests");
    char* rest = line + 7;
    char* digits = next_field(&rest);
    uint64_t size = 0;
    bool escaped = false;
    if (digits == nullptr || !parse_number(digits, largest_size, &size) ||
        !unescape_in_place(rest, &escaped)) {
      return fail("malformed size line");
    }
    // Format 1 gives only a name and a size: mode and owner stay zero and xattrs null.
    manifest_record record = {};
    record.name = rest;
    record.kind = manifest_kind::payload;
    record.size = static_cast<int64_t>(size);
    record.has_digest = true;
    return add_record(record);
  }

  bool digest_line(char* line) {
    bool marked = line[0] == '\\';
    char* digest = line + (marked ? 1 : 0);
    size_t hex = 2 * manifest_sha256_bytes;
    // 64 digits, two blanks and at least one character of name. The length comes first, so that
    // the comparisons stay inside the line.
    if (strlen(digest) < hex + 3 || strncmp(digest + hex, "  ", 2) != 0 ||
        !is_lower_hex(digest, hex)) {
      return fail("malformed digest line");
    }
    char* name = digest + hex + 2;
    bool escaped = false;
    // The leading backslash and an escape in the name must come together; either one alone is
    // refused.
    if (!unescape_in_place(name, &escaped) || escaped != marked)
      return fail("malformed digest line");
    // With the fixture's six records, flash.bin takes index 0, the next line skips setup and fills
    // index 2, and the last skips the link and the device and fills index 5. A digest out of
    // order, repeated or without an entry fails the name comparison or finds the table used up.
    while (digests < out->count && !table[digests].has_digest)
      ++digests;
    if (digests == out->count || strcmp(name, table[digests].name) != 0)
      return fail("a digest line that follows no entry");
    decode_hex_bytes(digest, table[digests].sha256, manifest_sha256_bytes);
    ++digests;
    return true;
  }

  bool line(char* text, int number) {
    if (number == 1) {
      if (strcmp(text, manifest_header_2) == 0) {
        out->info.format = 2;
      } else if (strcmp(text, manifest_header_1) == 0) {
        out->info.format = 1;
      } else {
        return fail("not a manifest of a known format");
      }
      return true;
    }
    // Any other "#" line of format 1 reaches digest_line, which refuses it because '#' is no hex
    // digit.
    if (out->info.format == 1) {
      if (strcmp(text, "# image-trailer yes") == 0 || strcmp(text, "# image-trailer no") == 0) {
        if (trailer_seen)
          return fail("a second image-trailer line");
        trailer_seen = true;
        // Sixteen characters come before the word, so this is its first letter.
        out->info.image_trailer = text[16] == 'y';
        return true;
      }
      if (starts_with(text, "# size "))
        return size_line(text);
    } else if (starts_with(text, "# entry ")) {
      return entry_line(text);
    } else if (text[0] == '#') {
      return header_line(text);
    }
    return digest_line(text);
  }

  bool finish() {
    if (out->info.format == 1) {
      if (!trailer_seen)
        return fail("no image-trailer line");
      // Format 1 has no image line, so the listing itself decides.
      out->info.has_image = find_manifest_record(*out, manifest_image_name) != nullptr;
    } else {
      const manifest_record* root = find_manifest_record(*out, manifest_root_name);
      const manifest_record* image = find_manifest_record(*out, manifest_image_name);
      if (root == nullptr || root->kind != manifest_kind::directory)
        return fail("no entry for the setup tree's root");
      if ((image != nullptr) != out->info.has_image ||
          (image != nullptr && image->kind != manifest_kind::payload)) {
        return fail("the image entry does not match the image line");
      }
    }
    // Steps over closing records that take no digest; a record still left after that lacks its
    // digest line.
    while (digests < out->count && !table[digests].has_digest)
      ++digests;
    return digests == out->count || fail("incomplete");
  }
};

}  // namespace

int parse_manifest_text(char* text, size_t length, parsed_manifest* out, void** storage,
                        manifest_problem* problem) {
  *out = {};
  *storage = nullptr;
  *problem = {0, nullptr};
  size_t lines = 0;
  for (size_t i = 0; i < length; ++i)
    lines += text[i] == '\n';
  // A zero byte would end a line early for the string functions and hide what follows it.
  if (memchr(text, 0, length) != nullptr) {
    *problem = {0, "a zero byte"};
    return -1;
  }
  // Each line adds at most one record, so the table cannot overflow. The extra one keeps the size
  // above zero for a text without newlines.
  auto* table = static_cast<manifest_record*>(calloc(lines + 1, sizeof(manifest_record)));
  if (table == nullptr) {
    *problem = {0, "out of memory"};
    return -1;
  }
  *storage = table;
  // `*storage` is already set here, so the caller has the table to free even when a later line
  // fails.
  out->records = table;
  parser state{out, table};
  int number = 0;
  for (char* line = text; line < text + length;) {
    ++number;
    // The newline is where the line's closing zero byte goes, so a last line without one is
    // refused.
    char* end = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(text + length - line)));
    if (end == nullptr) {
      *problem = {number, "a line is not ended"};
      return -1;
    }
    *end = 0;
    if (!state.line(line, number)) {
      *problem = {number, state.what};
      return -1;
    }
    line = end + 1;
  }
  // finish runs only if there was a line, since the format is known from the first one.
  if (number == 0 || !state.finish()) {
    *problem = {0, number == 0 ? "empty" : state.what};
    return -1;
  }
  return 0;
}

const manifest_record* find_manifest_record(const parsed_manifest& manifest, const char* name) {
  size_t low = 0;
  size_t high = manifest.count;
  while (low < high) {
    // Searches the half-open range from low to high, which shrinks at each step; an empty table
    // returns null at once.
    size_t middle = low + (high - low) / 2;
    int order = strcmp(manifest.records[middle].name, name);
    if (order == 0)
      return &manifest.records[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}
