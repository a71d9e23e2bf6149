/*
 * Compares what was found for an entry with its manifest record and answers with a reason, or null
 * when they agree. tally_entry ties the steps together: it looks the name up, compares the fields,
 * reads the extended attributes from the path when the manifest covers them all, and marks the
 * record's state. Recorded attributes are one text in hex, which both attribute comparisons walk
 * with the same cursor.
 */
#include "manifest/entry_check.h"

#include <errno.h>
#include <linux/limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "base/hex_digits.h"

// Only the file type bits are looked at, so a full st_mode will do. `control` matters only in the
// default case: 0100644 gives plain with it and payload without.
manifest_kind kind_of_mode(unsigned file_type_mode, bool control) {
  switch (file_type_mode & S_IFMT) {
    case S_IFDIR:
      return manifest_kind::directory;
    case S_IFLNK:
      return manifest_kind::link;
    case S_IFCHR:
      return manifest_kind::char_device;
    case S_IFBLK:
      return manifest_kind::block_device;
    case S_IFIFO:
      return manifest_kind::fifo;
    case S_IFSOCK:
      return manifest_kind::socket;
    default:
      return control ? manifest_kind::plain : manifest_kind::payload;
  }
}

// Reports the first difference only. The kind goes first because later checks read fields that
// belong to one kind. The answer may point into `scratch`, so the buffer must outlive its use.
const char* entry_mismatch(const manifest_record& record, const observed_entry& found,
                           char* scratch, size_t scratch_size) {
  if (found.kind != record.kind) {
    snprintf(scratch, scratch_size, "a %s entry, the manifest lists a %s entry",
             kind_name(found.kind), kind_name(record.kind));
    return scratch;
  }
  // A null found.sha256 counts as a difference: content that was not hashed cannot match.
  if (record.has_digest && (found.size != record.size || found.sha256 == nullptr ||
                            memcmp(found.sha256, record.sha256, manifest_sha256_bytes) != 0)) {
    return "content differs from the manifest";
  }
  // Format 1 records no more than the content.
  if (record.xattrs == nullptr)
    return nullptr;
  if (found.mode != record.mode) {
    snprintf(scratch, scratch_size, "mode %04o, the manifest says %04o", found.mode, record.mode);
    return scratch;
  }
  if (found.uid != record.uid || found.gid != record.gid) {
    snprintf(scratch, scratch_size, "owner %u:%u, the manifest says %u:%u", found.uid, found.gid,
             record.uid, record.gid);
    return scratch;
  }
  if (record.kind == manifest_kind::link &&
      (found.target_length != record.target_length ||
       memcmp(found.target, record.target, record.target_length) != 0)) {
    return "link target differs from the manifest";
  }
  if ((record.kind == manifest_kind::char_device || record.kind == manifest_kind::block_device) &&
      (found.device_major != record.device_major || found.device_minor != record.device_minor)) {
    snprintf(scratch, scratch_size, "device %u:%u, the manifest says %u:%u", found.device_major,
             found.device_minor, record.device_major, record.device_minor);
    return scratch;
  }
  // The lengths are compared first, so memcmp stays within both buffers and is not called when
  // neither side has a capability.
  if (found.capability_length != record.capability_length ||
      (record.capability_length != 0 &&
       memcmp(found.capability, record.capability, record.capability_length) != 0)) {
    return record.capability == nullptr ? "a file capability the manifest does not list"
                                        : "file capability differs from the manifest";
  }
  return nullptr;
}

namespace {

// Whether `hex` (`digits` characters) spells `bytes`.
bool hex_spells(const char* hex, size_t digits, const unsigned char* bytes, size_t length) {
  // Two digits per byte: 0x3a needs '3' (0x3a >> 4) and then 'a' (0x3a & 15 is 10). An empty value
  // matches zero digits.
  if (digits != 2 * length)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (hex_digit_value(static_cast<unsigned char>(hex[2 * i])) != bytes[i] >> 4 ||
        hex_digit_value(static_cast<unsigned char>(hex[2 * i + 1])) != (bytes[i] & 15)) {
      return false;
    }
  }
  return true;
}

constexpr char xattrs_differ[] = "extended attributes differ from the manifest";

}  // namespace

// "-" stands for an empty list; the null returned for it ends the callers' loops before the first
// step. record.xattrs must not be null.
const char* first_recorded_xattr(const manifest_record& record) {
  return strcmp(record.xattrs, "-") == 0 ? nullptr : record.xattrs;
}

// Takes one `namehex=valuehex` item and moves the cursor past its comma, or to null after the
// last. From "757365722e61=3031" come the name "user.a" (12 digits, 6 bytes) and 4 value digits.
// Every item must have its '=', and `name` needs room for XATTR_NAME_MAX + 1 bytes. On false the
// cursor has not moved, so the caller must stop.
bool next_recorded_xattr(const char** cursor, char* name, const char** value_hex,
                         size_t* value_digits) {
  const char* item = *cursor;
  const char* equals = strchr(item, '=');
  const char* comma = strchr(item, ',');
  const char* end = comma == nullptr ? item + strlen(item) : comma;
  size_t name_length = static_cast<size_t>(equals - item) / 2;
  if (name_length > XATTR_NAME_MAX)
    return false;
  decode_hex_bytes(item, reinterpret_cast<unsigned char*>(name), static_cast<int>(name_length));
  name[name_length] = 0;
  *value_hex = equals + 1;
  *value_digits = static_cast<size_t>(end - equals - 1);
  *cursor = comma == nullptr ? nullptr : comma + 1;
  return true;
}

// Each recorded attribute must be on the file with the same value, and the counts must agree: with
// a and b on the file and only a recorded, the lookup succeeds but 2 != 1. The l-calls read a
// symbolic link itself, not its target.
const char* xattrs_mismatch(const manifest_record& record, const char* path) {
  // One thread: scratch for the listing and for one value at a time.
  static char names[XATTR_LIST_MAX];
  static unsigned char value[XATTR_SIZE_MAX];
  static char name[XATTR_NAME_MAX + 1];
  ssize_t listed = llistxattr(path, names, sizeof names);
  // On ENOTSUP the listing stays negative, the count stays 0, and only a record without attributes
  // passes.
  if (listed < 0 && errno != ENOTSUP)
    return "its extended attributes cannot be listed";
  size_t found = 0;
  // Names lie end to end, each with its zero byte: "user.a" and "user.b" start at 0 and 7. The
  // capability is left out because entry_mismatch compares it.
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1)
    found += strcmp(names + at, capability_attribute_name) != 0;
  size_t expected = 0;
  for (const char* cursor = first_recorded_xattr(record); cursor != nullptr; ++expected) {
    const char* value_hex = nullptr;
    size_t digits = 0;
    if (!next_recorded_xattr(&cursor, name, &value_hex, &digits))
      return xattrs_differ;
    ssize_t size = lgetxattr(path, name, value, sizeof value);
    if (size < 0 || !hex_spells(value_hex, digits, value, static_cast<size_t>(size)))
      return xattrs_differ;
  }
  return found == expected ? nullptr : xattrs_differ;
}

// The same comparison for attributes already in memory. Nothing is filtered here: a capability
// among `found` counts like any other attribute.
const char* listed_xattrs_mismatch(const manifest_record& record, const observed_xattr* found,
                                   size_t count) {
  char name[XATTR_NAME_MAX + 1];
  size_t expected = 0;
  for (const char* cursor = first_recorded_xattr(record); cursor != nullptr; ++expected) {
    const char* value_hex = nullptr;
    size_t digits = 0;
    if (!next_recorded_xattr(&cursor, name, &value_hex, &digits))
      return xattrs_differ;
    const observed_xattr* match = nullptr;
    for (size_t i = 0; i < count && match == nullptr; ++i)
      match = strcmp(found[i].name, name) == 0 ? &found[i] : nullptr;
    if (match == nullptr || !hex_spells(value_hex, digits, match->value, match->length))
      return xattrs_differ;
  }
  return count == expected ? nullptr : xattrs_differ;
}

// The lookup points into the records array, so the difference is the index that `states` shares
// with it.
long find_tallied_entry(const manifest_tally& tally, const char* name) {
  const manifest_record* record = find_manifest_record(*tally.manifest, name);
  return record == nullptr ? -1 : record - tally.manifest->records;
}

// A record leaves `unmet` once, for `met` or `reported`, so a second entry of the same name is
// refused even if the first one failed. `reason` is set only on -1 and may point into `scratch`.
long tally_entry(manifest_tally* tally, const char* name, const observed_entry& found,
                 const char* path, char* scratch, size_t scratch_size, const char** reason) {
  long index = find_tallied_entry(*tally, name);
  if (index < 0) {
    *reason = "not in the manifest";
    return -1;
  }
  if (tally->states[index] != entry_state::unmet) {
    *reason = "met twice";
    return -1;
  }
  const manifest_record& record = tally->manifest->records[index];
  const char* why = entry_mismatch(record, found, scratch, scratch_size);
  if (why == nullptr && tally->manifest->info.all_xattrs)
    why = xattrs_mismatch(record, path);
  if (why != nullptr) {
    // Keeps an entry that was found but differs apart from one that never turned up.
    tally->states[index] = entry_state::reported;
    *reason = why;
    return -1;
  }
  tally->states[index] = entry_state::met;
  return index;
}
