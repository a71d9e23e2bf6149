// Where a path of a package leads once the package lies in the device's RAM disk: its links
// followed as the kernel follows them, the package's tree standing for /mnt/ramdisk/setup and
// its image for /mnt/ramdisk/flash.bin, for a tree on this host and for the tree an archive
// unpacks into alike. What lies outside the package is the device's and not known here.
#pragma once

#include <sys/stat.h>

#include <string>

#include "seal/package/listing.h"

enum class device_place {
  nowhere,  // nothing: a name that is missing, a link that leads nowhere or loops
  outside,  // something of the device outside the package
  package,  // an entry of the package
};

struct device_entry {
  device_place place = device_place::nowhere;
  std::string name;         // in the package: "setup", "setup/..." or "flash.bin"
  struct stat status = {};  // in the package: its status (not followed)
};

// What the device path of `name` ("setup/check") names: with `follow_last`, as stat finds it,
// else as lstat does.
device_entry follow_on_device(const package_listing& listing, const std::string& name,
                              bool follow_last);
