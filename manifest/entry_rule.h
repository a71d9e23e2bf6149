// How an entry of a setup tree is treated: the one rule that fw-unseal's walk, fw-seal's
// listing, verify and inspect share.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include "base/package_layout.h"

enum class entry_kind { too_long, control_file, link, special, directory, file };

// `device_path` is the entry's full path on the device ("/mnt/ramdisk/setup/..."); only the
// four control files at the top of the tree match.
inline bool is_control_file(const char* device_path) {
  for (const char* control : control_file_paths) {
    if (strcmp(device_path, control) == 0)
      return true;
  }
  return false;
}

// The length comes first: the walk cannot even name an entry of any type whose device path
// would not fit, so nothing of it is looked at. Then control files, links and special files
// are left alone; the rest is walked or decrypted.
inline entry_kind classify_entry(bool control, mode_t mode, size_t device_path_length) {
  if (device_path_length > static_cast<size_t>(longest_device_path))
    return entry_kind::too_long;
  if (control)
    return entry_kind::control_file;
  if (S_ISLNK(mode))
    return entry_kind::link;
  if (!S_ISDIR(mode) && !S_ISREG(mode))
    return entry_kind::special;
  return S_ISDIR(mode) ? entry_kind::directory : entry_kind::file;
}
