#include "decrypt/decrypt_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/holders.h"
#include "base/shown_name.h"
#include "decrypt/authenticity.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/handover_scripts.h"
#include "decrypt/key_material.h"
#include "decrypt/link_record.h"
#include "decrypt/signed_manifest.h"
#include "decrypt/unseal_run.h"
#include "manifest/package_rules.h"

namespace {

// Every result is handled here: a decrypted file may be a hand-over script, and the package
// checks get each, a failure as null; `entry` is what they found.
int decrypt_and_check(int dir_fd, const char* name, const char* path, unseal_run* run,
                      long* entry) {
  decrypted_file file;
  int result = decrypt_file_at(dir_fd, name, path, run->device, run->keys,
                               plaintext_digest(run->package), &file);
  if (result == 0)
    note_handover_script(&run->scripts, file);
  if (result != 0 && file.invalid_padding && strcmp(path, device_manifest_path) == 0)
    run->manifest_under_other_key = true;
  *entry = check_decrypted_file(&run->package, path, result == 0 ? &file : nullptr);
  return result;
}

void decrypt_entry(int dir_fd, const char* name, const char* path, const struct stat& status,
                   unseal_run* run) {
  long entry = -1;
  // A file of another filesystem is refused by the decryptor; the record holds the RAM disk's.
  if (status.st_nlink <= 1 || status.st_dev != run->device) {
    decrypt_and_check(dir_fd, name, path, run, &entry);
    return;
  }
  bool seen = false;
  linked_file* identity = note_linked_file(&run->links, status.st_ino, &seen);
  if (identity == nullptr) {
    printf("Out of memory for the hard-link record, skipped %s\n", show_name(path));
    check_decrypted_file(&run->package, path, nullptr);
  } else if (seen && identity->result == 0) {
    printf("Already decrypted through another link, skipped %s\n", show_name(path));
    check_other_name(&run->package, path, identity->manifest_entry, status);
  } else if (seen) {
    printf("Decryption failed through another link, skipped %s\n", show_name(path));
    check_decrypted_file(&run->package, path, nullptr);
  } else {
    identity->result = static_cast<signed char>(decrypt_and_check(dir_fd, name, path, run, &entry));
    identity->manifest_entry = static_cast<int32_t>(entry);
  }
}

int walk_directory(int fd, const char* path, unseal_run* run, bool kept);

// An entry the walk leaves as it stands, which a signed build compares with the manifest. A
// control directory it walks too, as kept: everything below it is compared, nothing decrypted.
// A build that checks nothing never enters one.
void keep_entry(int dir_fd, const char* name, const char* path, const struct stat& status,
                bool control, unseal_run* run) {
  if (!checks_packages)
    return;
  if (!S_ISDIR(status.st_mode)) {
    check_kept_entry(&run->package, dir_fd, name, path, status, control);
    return;
  }
  unique_fd subdirectory(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!subdirectory || fstat(subdirectory.get(), &opened) != 0 || opened.st_dev != run->device) {
    not_authentic(&run->package, path, "cannot be read on the RAM disk");
    return;
  }
  check_directory(&run->package, path, opened);
  walk_directory(subdirectory.release(), path, run, true);
}

// Walks the directory open on `fd`, which this level owns from here on. Below a control
// directory (`kept`) every entry is kept as it stands and every failure refuses the package.
int walk_directory(int fd, const char* path, unseal_run* run, bool kept) {
  kept = checks_packages && kept;
  unique_fd descriptor(fd);
  dir_stream directory(fdopendir(descriptor.get()));
  if (!directory) {
    if (kept) {
      not_authentic(&run->package, path, "cannot be read");
    } else {
      fprintf(stderr, "Can't open %s\n", show_name(path));
    }
    return -1;
  }
  descriptor.release();  // the stream closes it
  int dir_fd = dirfd(directory.get());
  char child[tree_path_bytes];
  struct stat status;
  while (struct dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    int length = snprintf(child, sizeof child, "%s/%s", path, name);
    // An entry whose path does not fit is not even looked at; a signed build refuses it.
    if (length < 0 || length >= tree_path_bytes) {
      if (!kept)
        printf("Path too long, skipped %s in %s\n", show_name(name), show_name(path));
      check_too_long_entry(&run->package, path, name);
      continue;
    }
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (kept) {
        not_authentic(&run->package, child, "its status cannot be read");
      } else {
        printf("Unable to stat file: %s\n", show_name(child));
      }
      continue;
    }
    if (kept) {
      keep_entry(dir_fd, name, child, status, true, run);
      continue;
    }
    bool control = is_control_file(child);
    switch (classify_entry(control, status.st_mode, static_cast<size_t>(length))) {
      case entry_kind::control_file:
      case entry_kind::link:
        keep_entry(dir_fd, name, child, status, control, run);
        break;
      case entry_kind::special:
        // Opening a FIFO or a device node read-write can act on hardware; only regular files
        // are package payload.
        printf("Not a regular file, skipped %s/%s\n", show_name(path), show_name(name));
        keep_entry(dir_fd, name, child, status, false, run);
        break;
      case entry_kind::too_long:
        break;  // ruled out above
      case entry_kind::directory: {
        // The entry may have become a link or a mount point since its status was read: the
        // descriptor says what it is now.
        unique_fd subdirectory(
            openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!subdirectory) {
          fprintf(stderr, "Can't open %s\n", show_name(child));
          break;
        }
        struct stat opened;
        if (fstat(subdirectory.get(), &opened) != 0) {
          printf("Unable to stat file: %s\n", show_name(child));
        } else if (opened.st_dev != run->device) {
          printf("Not on the RAM disk, skipped %s (another filesystem)\n", show_name(child));
        } else {
          check_directory(&run->package, child, opened);
          walk_directory(subdirectory.release(), child, run, false);
        }
        break;
      }
      case entry_kind::file:
        decrypt_entry(dir_fd, name, child, status, run);
        break;
    }
  }
  return 0;
}

// The path-only walk stays on the root's own filesystem; the device's on the run's RAM disk.
int walk_root(const char* path, bool on_device, unseal_run* run) {
  unique_fd root(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (on_device ? O_NOFOLLOW : 0)));
  if (!root) {
    struct stat link;
    if (on_device && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      printf("Not a directory of the RAM disk, skipped %s (a symbolic link)\n", show_name(path));
    } else {
      fprintf(stderr, "Can't open %s\n", show_name(path));
    }
    return -1;
  }
  struct stat status;
  if (fstat(root.get(), &status) != 0) {
    fprintf(stderr, "Can't open %s\n", show_name(path));
    return -1;
  }
  if (on_device && status.st_dev != run->device) {
    printf("Not on the RAM disk, skipped %s (another filesystem)\n", show_name(path));
    return -1;
  }
  run->device = status.st_dev;
  check_directory(&run->package, path, status);
  return walk_directory(root.release(), path, run, false);
}

}  // namespace

int decrypt_tree(const char* path) {
  unseal_run run;
  run.keys = {key_slot, iv_slot};
  return walk_root(path, false, &run);
}

int decrypt_tree_on(const char* path, unseal_run* run) {
  return walk_root(path, true, run);
}
