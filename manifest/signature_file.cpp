/*
 * Takes a signature file apart and counts whether enough of its signatures verified.
 * parse_signature_list is the way in for both forms: the first line decides between
 * parse_signature_file for a single signature and a loop over parse_listed_signature for a list.
 * Key IDs are copied out, but the DER stays a pointer into the file's bytes, which must outlive
 * the result. No signature is verified here: the caller does that and hands its findings to
 * signature_count_problem.
 */
#include "manifest/signature_file.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/decimal.h"
#include "manifest/manifest_fields.h"

int parse_signature_file(const unsigned char* bytes, size_t length, char* key_id,
                         const unsigned char** der, size_t* der_length) {
  const char* text = reinterpret_cast<const char*>(bytes);
  size_t header = sizeof signature_header - 1;
  size_t id_line = 7 + signing_key_id_digits + 1;  // "key-id " + digits + "\n"
  if (length <= header + id_line || memcmp(text, signature_header, header) != 0 ||
      memcmp(text + header, "key-id ", 7) != 0 || text[header + id_line - 1] != '\n' ||
      !is_lower_hex(text + header + 7, signing_key_id_digits)) {
    return -1;
  }
  // key_id needs room for 17 bytes. What follows the ID line is taken as DER to the end of the
  // file, without a look at its content.
  memcpy(key_id, text + header + 7, signing_key_id_digits);
  key_id[signing_key_id_digits] = 0;
  *der = bytes + header + id_line;
  *der_length = length - header - id_line;
  return 0;
}

namespace {

constexpr char not_this_format[] = "not a signature of this format";

// One "key-id ID LENGTH\n", the DER and its newline, from `at`; the position after it, or null.
const char* parse_listed_signature(const char* at, const char* end, package_signature* out) {
  constexpr size_t prefix = 7 + signing_key_id_digits + 1;  // "key-id " + digits + " "
  if (static_cast<size_t>(end - at) < prefix || memcmp(at, "key-id ", 7) != 0 ||
      !is_lower_hex(at + 7, signing_key_id_digits) || at[prefix - 1] != ' ') {
    return nullptr;
  }
  // The DER may itself contain newline bytes, so its end is found by the length given here and not
  // by a search.
  const char* digits = at + prefix;
  const char* newline = static_cast<const char*>(memchr(digits, '\n', end - digits));
  uint64_t der_length = 0;
  // The order guards the reads: a length of 71 needs 72 more bytes after the newline, and only
  // then is newline[72] read, which must close the DER.
  if (newline == nullptr ||
      !parse_decimal(digits, newline - digits, longest_listed_der, false, &der_length) ||
      der_length < shortest_listed_der || static_cast<size_t>(end - newline - 1) < der_length + 1 ||
      newline[1 + der_length] != '\n') {
    return nullptr;
  }
  memcpy(out->key_id, at + 7, signing_key_id_digits);
  out->key_id[signing_key_id_digits] = 0;
  out->der = reinterpret_cast<const unsigned char*>(newline + 1);
  out->der_length = der_length;
  // The start of the next entry, or end after the last one.
  return newline + 1 + der_length + 1;
}

}  // namespace

int parse_signature_list(const unsigned char* bytes, size_t length, signature_list* out,
                         const char** problem) {
  // The count stays 0 until the whole file has passed, so after a failure the list reads as empty
  // even if some slots were filled.
  out->count = 0;
  const char* text = reinterpret_cast<const char*>(bytes);
  size_t header = sizeof signature_list_header - 1;
  // Whatever does not start with the list's header is tried as format 2, so an unknown header is
  // refused there.
  if (length < header || memcmp(text, signature_list_header, header) != 0) {
    out->format = 2;
    package_signature& only = out->signatures[0];
    if (length > largest_signature_text ||
        parse_signature_file(bytes, length, only.key_id, &only.der, &only.der_length) != 0) {
      *problem = not_this_format;
      return -1;
    }
    out->count = 1;
    return 0;
  }
  out->format = 3;
  if (length > largest_signature_text) {
    *problem = "a list of signatures over 1 KiB";
    return -1;
  }
  const char* at = text + header;
  const char* end = text + length;
  size_t count = 0;
  // Stray bytes after the last entry are parsed as one more entry.
  while (at < end) {
    package_signature next;
    // Tested before the entry is stored, so the index below stays at 7 or less.
    if (count == most_signatures) {
      *problem = "a list of more than 8 signatures";
      return -1;
    }
    at = parse_listed_signature(at, end, &next);
    if (at == nullptr) {
      *problem = "a malformed list of signatures";
      return -1;
    }
    if (count > 0) {
      // IDs are lower-case hex of one length, so strcmp gives their numeric order. Comparing with
      // the one before is enough to find duplicates, as equal IDs would have to be neighbours.
      int order = strcmp(out->signatures[count - 1].key_id, next.key_id);
      if (order >= 0) {
        *problem = order == 0 ? "a list of signatures naming one key twice"
                              : "a list of signatures out of key-ID order";
        return -1;
      }
    }
    out->signatures[count++] = next;
  }
  // A header with nothing after it ends here too, with a count of 0; a single signature has to use
  // format 2.
  if (count < 2) {
    *problem = "a list of fewer than 2 signatures";
    return -1;
  }
  out->count = count;
  return 0;
}

// verified must hold list.count values. With one of two verified the reason reads "1 of the 2
// signatures this device requires; verified: " and the ID.
const char* signature_count_problem(const signature_list& list, const bool* verified,
                                    size_t required, char* out, size_t size) {
  size_t count = 0;
  for (size_t i = 0; i < list.count; ++i)
    count += verified[i] ? 1 : 0;
  if (count >= required)
    return nullptr;
  int written =
      snprintf(out, size, "%zu of the %zu signatures this device requires", count, required);
  const char* separator = "; verified: ";
  // written is the length wanted, so it can pass size when the text is cut; the loop must stop
  // then, before size - written wraps.
  for (size_t i = 0; i < list.count && written >= 0 && static_cast<size_t>(written) < size; ++i) {
    if (!verified[i])
      continue;
    written +=
        snprintf(out + written, size - written, "%s%s", separator, list.signatures[i].key_id);
    separator = ",";
  }
  return out;
}
