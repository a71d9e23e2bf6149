/*
 * Judges a package by rules that go beyond comparing entries with their records: sizes once
 * sealed, manifest format, image trailer, hand-over scripts, own files and fleet rules. The
 * functions keep no state and touch no files; callers pass in what they found. Those that give a
 * reason return null when the rule is met. Reasons with numbers or names in them are written to
 * the caller's scratch, so they last only until that buffer is used again, while fixed reasons are
 * string constants.
 */
#include "manifest/package_rules.h"

#include <stdio.h>
#include <string.h>

#include "manifest/entry_rule.h"

namespace {

constexpr int cipher_block = 16;

}  // namespace

// Whole names are compared, so a file of the same name deeper in the tree, such as
// setup/bin/.fw-manifest, does not count.
bool is_package_own_file(const char* name) {
  return strcmp(name, manifest_entry_name) == 0 || strcmp(name, signature_entry_name) == 0;
}

int64_t sealed_file_bytes(int64_t plain_bytes, bool trailer) {
  // Padding adds at least one byte, so a plaintext of whole blocks grows by a full block: 15 bytes
  // give 16, 16 give 32, and an empty file gives 16.
  return (plain_bytes / cipher_block + 1) * cipher_block + (trailer ? image_trailer_length : 0);
}

bool sealed_file_fits(int64_t plain_bytes, bool trailer) {
  // The sign is tested first because a small negative size would pass otherwise: -1 / 16 is 0,
  // which makes 16 bytes sealed.
  return plain_bytes >= 0 && sealed_file_bytes(plain_bytes, trailer) <= largest_file_bytes;
}

const char* sealed_file_problem(int64_t file_bytes, int64_t trailer_bytes, char* scratch,
                                size_t scratch_size) {
  // Size goes before blocks, so a file that breaks both rules is reported as too large.
  if (file_bytes > largest_file_bytes)
    return too_large_file_reason;
  int64_t ciphertext = file_bytes - trailer_bytes;
  // The test for more than 0 is needed because 0 % 16 is 0 as well: a file of 8 bytes with a
  // trailer of 8 has no ciphertext left and is refused.
  if (ciphertext > 0 && ciphertext % cipher_block == 0)
    return nullptr;
  snprintf(scratch, scratch_size, "length %lld is not a positive multiple of %d",
           static_cast<long long>(ciphertext), cipher_block);
  return scratch;
}

const char* signed_format_problem(int format) {
  return format == 2 ? nullptr
                     : "manifest format 1 does not cover the whole tree; seal the package again";
}

const char* image_trailer_problem(const manifest_info& info, bool device_expects_trailer) {
  // Without an image the trailer flag is not looked at, whatever its value.
  if (!info.has_image || info.image_trailer == device_expects_trailer)
    return nullptr;
  return device_expects_trailer ? "sealed without an image trailer, this device expects one"
                                : "sealed with an image trailer, this device expects none";
}

const char* handover_script_problem(const parsed_manifest& manifest, const char* name,
                                    bool found_regular) {
  // The caller says what it found on disk, the manifest says what should be there, and both must
  // agree. A name that is not listed, or is listed as another kind such as a control file, gets
  // the same reason as a link.
  const manifest_record* record = find_manifest_record(manifest, name);
  if (found_regular && record != nullptr && record->kind == manifest_kind::payload)
    return nullptr;
  return "not a regular file listed in the manifest";
}

// The order matters, as each flag means something only once the ones before it have passed. A
// finding left at its defaults is refused as not a regular file. A link is no ground for refusal
// here: one that leads to a regular file decrypted in this run passes, and handover_script_problem
// is the stricter rule.
const char* handover_refusal(const handover_finding& found) {
  if (found.missing)
    return "missing";
  if (!found.readable)
    return found.link ? "a symbolic link that leads nowhere" : "its status cannot be read";
  if (!found.regular)
    return found.link ? "a symbolic link to something that is not a regular file"
                      : "not a regular file";
  if (!found.decrypted)
    return found.link ? "a symbolic link to something that was not decrypted"
                      : "not decrypted in this run";
  return nullptr;
}

const char* own_file_problem(const parsed_manifest& manifest, unsigned mode, uint32_t uid,
                             uint32_t gid, char* scratch, size_t scratch_size) {
  // An exact match, so extra bits are refused too: 04644 fails although its last three digits are
  // right.
  if (mode != own_file_mode) {
    snprintf(scratch, scratch_size, "mode %04o, fw-seal gives it %04o", mode, own_file_mode);
    return scratch;
  }
  const manifest_record* root = find_manifest_record(manifest, manifest_root_name);
  bool root_owned = uid == 0 && gid == 0;
  // User and group must match as a pair. With a recorded owner of 1000:100, both 0:0 and 1000:100
  // pass, but 1000:0 does not.
  bool as_recorded = root != nullptr && uid == root->uid && gid == root->gid;
  if (root_owned || as_recorded)
    return nullptr;
  // When the tree is recorded as root's, or has no record, there is just one owner to name.
  if (root == nullptr || (root->uid == 0 && root->gid == 0)) {
    snprintf(scratch, scratch_size, "owner %u:%u, fw-seal gives it 0:0", uid, gid);
  } else {
    snprintf(scratch, scratch_size, "owner %u:%u, fw-seal gives it 0:0 or the setup tree's %u:%u",
             uid, gid, root->uid, root->gid);
  }
  return scratch;
}

const char* too_long_entry_reason(const char* shown, char* scratch, size_t scratch_size) {
  snprintf(scratch, scratch_size, "an entry whose path is over %d characters: %s",
           longest_device_path, shown);
  return scratch;
}

const char* package_rule_mismatch(const manifest_info& info, uint32_t floor, const char* compatible,
                                  char* scratch, size_t scratch_size) {
  // The floor is judged first and its reason returned at once, so the second rule cannot overwrite
  // it in the shared scratch.
  if (const char* why = security_floor_mismatch(info, floor, scratch, scratch_size))
    return why;
  return compatible_mismatch(info, compatible, scratch, scratch_size);
}

const char* security_floor_mismatch(const manifest_info& info, uint32_t floor, char* scratch,
                                    size_t scratch_size) {
  if (info.security_version >= floor)
    return nullptr;
  snprintf(scratch, scratch_size, "security version %u is below this device's %u",
           info.security_version, floor);
  return scratch;
}

const char* compatible_mismatch(const manifest_info& info, const char* compatible, char* scratch,
                                size_t scratch_size) {
  if (compatible[0] == 0)
    return nullptr;
  for (int i = 0; i < info.compatible_count; ++i) {
    if (strcmp(info.compatible[i], compatible) == 0)
      return nullptr;
  }
  // snprintf returns the length it wanted, not what it wrote, so used can go past scratch_size.
  // Each later step tests that first, or scratch_size - used would wrap round to a huge size. For
  // cam-a and cam-b, used goes 9, 14, 21.
  size_t used = static_cast<size_t>(snprintf(scratch, scratch_size, "made for "));
  for (int i = 0; i < info.compatible_count && used < scratch_size; ++i) {
    used += static_cast<size_t>(snprintf(scratch + used, scratch_size - used, "%s%s",
                                         i == 0 ? "" : ", ", info.compatible[i]));
  }
  if (used < scratch_size) {
    // An empty list reads "made for no model, this device is cam-c".
    snprintf(scratch + used, scratch_size - used, "%s, this device is %s",
             info.compatible_count == 0 ? "no model" : "", compatible);
  }
  return scratch;
}
