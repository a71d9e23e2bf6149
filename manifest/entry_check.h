// One entry of a package as it is found, compared with its record in the manifest, and the
// tally of which records a package's entries have met: the comparison that the signed device,
// fw-seal's verify and the judgment that ends every seal and sign share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "manifest/manifest_format.h"

// One entry as the device, or fw-seal, finds it.
struct observed_entry {
  manifest_kind kind;
  unsigned mode;
  uint32_t uid;
  uint32_t gid;
  int64_t size;                 // files
  const unsigned char* sha256;  // files: of the plaintext (payload) or the bytes (plain)
  const unsigned char* target;  // links
  size_t target_length;
  uint32_t device_major;
  uint32_t device_minor;
  const unsigned char* capability;  // null for none
  size_t capability_length;
};

// Why `found` is not what `record` says, or null when it is. Extended attributes other than
// the capability are compared by xattrs_mismatch. `scratch` holds a reason with numbers.
const char* entry_mismatch(const manifest_record& record, const observed_entry& found,
                           char* scratch, size_t scratch_size);

// With all-xattrs: why the attributes of the entry at `path` (not followed) differ from the
// record's, or null when they are the same.
const char* xattrs_mismatch(const manifest_record& record, const char* path);

// The record's attribute list (NAMEHEX=VALUEHEX,...) read one item at a time, the one reading
// that the comparisons and fw-seal's archive writer share: the first item, null when the
// record lists none; then, for the item at `*cursor`, its name decoded into `name` (room for
// XATTR_NAME_MAX + 1), where its value's hex digits lie, and `*cursor` moved to the next item
// (null after the last). False for a name that cannot be one.
const char* first_recorded_xattr(const manifest_record& record);
bool next_recorded_xattr(const char** cursor, char* name, const char** value_hex,
                         size_t* value_digits);

// One extended attribute held in memory (fw-seal's reading of an archive member).
struct observed_xattr {
  const char* name;
  const unsigned char* value;
  size_t length;
};
// The same comparison for the attributes an entry is known to have, `found` listing each of
// them once, the capability aside.
const char* listed_xattrs_mismatch(const manifest_record& record, const observed_xattr* found,
                                   size_t count);

// The kind a status's file type maps to; `control` marks a regular file kept as it stands.
manifest_kind kind_of_mode(unsigned file_type_mode, bool control);

// The capability attribute that both sides record.
inline constexpr char capability_attribute_name[] = "security.capability";

enum class entry_state : unsigned char { unmet, met, reported };

// Which records of a manifest the entries of a package have met so far.
struct manifest_tally {
  const parsed_manifest* manifest;
  entry_state* states;  // [manifest->count], all unmet at the start
};

// The index of the record of `name` ("setup/...", "flash.bin"), -1 for none.
long find_tallied_entry(const manifest_tally& tally, const char* name);

// Meets the entry `name`, found as `found`: it must be listed, met once and agree with its
// record (with all-xattrs, the attributes of `path` too). Returns the record's index, or -1
// with `*reason` (which may point into `scratch`) saying why not. A record whose entry
// differs is marked reported, so it is not called missing as well.
long tally_entry(manifest_tally* tally, const char* name, const observed_entry& found,
                 const char* path, char* scratch, size_t scratch_size, const char** reason);
