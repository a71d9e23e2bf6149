// How an entry of a setup tree is treated: the one rule that fw-unseal's walk and fw-seal's
// lister share.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include "base/package_layout.h"

// A child path on the device holds at most 1023 characters.
inline constexpr int tree_path_bytes = 1024;

enum class entry_kind { control_file, link, special, too_long, directory, file };

// `device_path` is the entry's full path on the device ("/mnt/ramdisk/setup/..."); only the
// four control files at the top of the tree match.
inline bool is_control_file(const char* device_path) {
  for (const char* control : control_file_paths) {
    if (strcmp(device_path, control) == 0)
      return true;
  }
  return false;
}

// Control files, links and special files are left alone whatever their path; a directory or
// file whose device path would not fit is too long; the rest is walked or decrypted.
inline entry_kind classify_entry(bool control, mode_t mode, size_t device_path_length) {
  if (control)
    return entry_kind::control_file;
  if (S_ISLNK(mode))
    return entry_kind::link;
  if (!S_ISDIR(mode) && !S_ISREG(mode))
    return entry_kind::special;
  if (device_path_length >= static_cast<size_t>(tree_path_bytes))
    return entry_kind::too_long;
  return S_ISDIR(mode) ? entry_kind::directory : entry_kind::file;
}
