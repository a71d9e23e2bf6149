/*
 * Compares what is found on the RAM disk with the records of a signed manifest. A status, a kept
 * file or a decryption record is turned into an observed_entry, and check_entry tallies it against
 * the record of the same name. The tally and the failure count in signed_package are the state
 * shared between calls. The first name of a hard-linked file has to be checked before its other
 * names, which build on the entry it met. finish_authenticity_check comes last, because an entry
 * still unmet by then counts as missing.
 */
#include "decrypt/authenticity.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/file_digest.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "decrypt/decrypt_file.h"
#include "manifest/entry_check.h"
#include "manifest/manifest_format.h"
#include "manifest/package_rules.h"

#if UNSEAL_SIGNED

namespace {

// The slash is part of the prefix, so what follows it is a name as the manifest's records hold it.
constexpr char ramdisk_prefix[] = UNSEAL_RAMDISK "/";

// The manifest and its signature are left out of the comparison: the callers return -1 for them
// without a line or a failure.
bool is_signed_file(const char* path) {
  return strcmp(path, device_manifest_path) == 0 || strcmp(path, device_signature_path) == 0;
}

// The entry of a path on the device, -1 for none.
long find_entry(const signed_package& package, const char* path) {
  // sizeof counts the closing null, hence the 1 taken off.
  size_t prefix = sizeof ramdisk_prefix - 1;
  if (strncmp(path, ramdisk_prefix, prefix) != 0)
    return -1;
  return find_tallied_entry(package.tally, path + prefix);
}

// Fills in only what a status can tell. Digest, link target and capability stay null with length 0
// until the caller adds them.
observed_entry observed_from(const struct stat& status, bool control) {
  observed_entry found = {};
  found.kind = kind_of_mode(status.st_mode, control);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100755
  // becomes 0755. The type goes into kind instead.
  found.mode = status.st_mode & 07777;
  found.uid = status.st_uid;
  found.gid = status.st_gid;
  found.size = status.st_size;
  found.device_major = major(status.st_rdev);
  found.device_minor = minor(status.st_rdev);
  return found;
}

// Compares what was found with the entry of `path`. Returns the entry when they agree, -1
// after a line when they do not.
long check_entry(signed_package* package, const char* path, const observed_entry& found) {
  if (is_signed_file(path))
    return -1;
  size_t prefix = sizeof ramdisk_prefix - 1;
  // A path without the prefix is looked up whole. The RAM-disk root is such a path, as no slash
  // follows it.
  const char* name = strncmp(path, ramdisk_prefix, prefix) == 0 ? path + prefix : path;
  char scratch[96];
  const char* why = nullptr;
  long index = tally_entry(&package->tally, name, found, path, scratch, sizeof scratch, &why);
  if (index < 0)
    not_authentic(package, path, why);
  return index;
}

void check_script_is_listed(signed_package* package, const char* name) {
  // The prefix's size already includes the closing null, so 32 characters are left for the
  // script's name.
  char path[sizeof ramdisk_prefix + 32];
  snprintf(path, sizeof path, "%s%s", ramdisk_prefix, name);
  struct stat status;
  // lstat does not follow a link, so a link to a regular file does not count as one; neither does
  // a script that is absent.
  bool regular = lstat(path, &status) == 0 && S_ISREG(status.st_mode);
  if (const char* why = handover_script_problem(package->parsed, name, regular))
    not_authentic(package, path, why);
}

}  // namespace

void check_image_absent(signed_package* package) {
  struct stat status;
  // Only ENOENT proves the image absent. Any other error of lstat is reported just as an image
  // that is there.
  if (lstat(package_image_path, &status) == 0 || errno != ENOENT)
    not_authentic(package, package_image_path, "not in the manifest");
}

void check_directory(signed_package* package, const char* path, const struct stat& status) {
  check_entry(package, path, observed_from(status, false));
}

// Checked as it stands: its status, its capability, and what defines it (a link's target, a
// file's digest).
void check_kept_entry(signed_package* package, int dir_fd, const char* name, const char* path,
                      const struct stat& status, bool control) {
  observed_entry found = observed_from(status, control);
  unsigned char capability[capability_bytes];
  ssize_t capability_length =
      lgetxattr(path, capability_attribute_name, capability, sizeof capability);
  // An error or an empty attribute leaves the capability null with length 0, as observed_from set
  // it.
  if (capability_length > 0) {
    found.capability = capability;
    found.capability_length = static_cast<size_t>(capability_length);
  }
  // found only points into these buffers, so they must live until check_entry has returned.
  char target[tree_path_bytes * 4];
  unsigned char sha256[file_sha256_bytes];
  if (S_ISLNK(status.st_mode)) {
    ssize_t length = readlinkat(dir_fd, name, target, sizeof target);
    if (length < 0) {
      not_authentic(package, path, "its target cannot be read");
      return;
    }
    found.target = reinterpret_cast<unsigned char*>(target);
    // readlinkat writes no closing null; the target is valid only together with this length.
    found.target_length = static_cast<size_t>(length);
  } else if (S_ISREG(status.st_mode)) {
    if (sha256_of_file_at(dir_fd, name, sha256, &found.size) != 0) {
      not_authentic(package, path, "cannot be read");
      return;
    }
    found.sha256 = sha256;
  }
  check_entry(package, path, found);
}

void check_too_long_entry(signed_package* package, const char* path, const char* name) {
  char reason[shown_name_bytes + 64];
  not_authentic(package, path, too_long_entry_reason(show_name(name), reason, sizeof reason));
}

void check_other_name(signed_package* package, const char* path, long first_entry,
                      const struct stat& status) {
  long index = find_entry(*package, path);
  const manifest_record* first = first_entry < 0 ? nullptr : &package->parsed.records[first_entry];
  if (index < 0) {
    not_authentic(package, path, "not in the manifest");
    return;
  }
  // The same file: the first name's content, and the status it has now.
  observed_entry found = observed_from(status, false);
  // The content is not read again; it is taken from the first name's record. If the manifest gives
  // the two names different digests, the comparison below therefore fails, although both lead to
  // the same file.
  found.size = first == nullptr ? -1 : first->size;
  found.sha256 = first == nullptr ? nullptr : first->sha256;
  found.capability = first == nullptr ? nullptr : first->capability;
  found.capability_length = first == nullptr ? 0 : first->capability_length;
  // Its content is known only as the manifest records it for the first name; when that name
  // did not match, no more can be said of this one than whose file it is.
  if (first == nullptr || package->tally.states[first_entry] != entry_state::met) {
    package->tally.states[index] = entry_state::reported;
    // The entry is marked reported beforehand, so finish_authenticity_check does not list it a
    // second time as missing.
    not_authentic(package, path,
                  "a hard link of a file that differs from the manifest under another name");
    return;
  }
  check_entry(package, path, found);
}

int finish_authenticity_check(signed_package* package) {
  for (size_t i = 0; i < package->parsed.count; ++i) {
    // Entries that are met or reported are passed over: a reported one has already had its line.
    if (package->tally.states[i] == entry_state::unmet) {
      const char* name = package->parsed.records[i].name;
      printf("Package not authentic: %s%s (missing)\n", ramdisk_prefix, show_name(name));
      ++package->failures;
    }
  }
  for (const char* script : handover_script_names)
    check_script_is_listed(package, script);
  return package->failures == 0 ? 0 : -1;
}

long check_decrypted_file(signed_package* package, const char* path, const decrypted_file* file) {
  if (is_signed_file(path))
    return -1;
  // A null record stands for a failed decryption. Only an unmet entry is marked and gets a line,
  // so a repeated call for it adds none. The -1 returned then tells check_other_name that the
  // first name matched nothing.
  if (file == nullptr) {
    long index = find_entry(*package, path);
    if (index < 0) {
      not_authentic(package, path, "not in the manifest");
    } else if (package->tally.states[index] == entry_state::unmet) {
      package->tally.states[index] = entry_state::reported;
      not_authentic(package, path, "did not decrypt");
    }
    return -1;
  }
  observed_entry found = {};
  // The kind is set directly, not derived from the mode: a file that has a decryption record was a
  // payload.
  found.kind = manifest_kind::payload;
  found.mode = file->mode & 07777;
  found.uid = file->uid;
  found.gid = file->gid;
  found.size = file->size;
  found.sha256 = file->sha256;
  // The capability as the package brought it, before the decryptor set it again.
  found.capability = file->capability_length > 0 ? file->capability : nullptr;
  found.capability_length = static_cast<size_t>(file->capability_length);
  return check_entry(package, path, found);
}

#endif  // UNSEAL_SIGNED
