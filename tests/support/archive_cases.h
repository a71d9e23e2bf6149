// Release archives through the camera's own unpacker and the device, many in one sandboxed run:
// each archive received as /mnt/ramdisk/flash.pkg of an empty RAM disk, unpacked there as root
// by its unpacker's command with BusyBox's own tar or cpio (jailed, so that no archive reaches
// the host whatever it holds), what BusyBox left listed, then the device run on it. And the one
// seeded generator of archives, crafted and mutated, that the agreement tests feed through
// verify and then through this.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "seal/archive/unpacker_profiles.h"

struct unpack_case {
  std::string archive;  // on this host
  const unpacker_profile* unpacker = nullptr;
  std::string device;  // the fw-unseal to run on what it unpacked; "" for none
};

struct unpack_result {
  int unpack_status = -1;
  std::string unpack_output;
  // What the unpacker left in the RAM disk (flash.pkg aside), by name: unpacked_listing's lines.
  std::map<std::string, std::string> listing;
  int device_status = -1;
  std::string device_output;
  bool handed_over = false;  // the package's check ran (it leaves /mnt/ramdisk/check.ran)
  bool marked = false;       // something wrote /mnt/flash/X, X one letter: an attacker's line
};

// Whether BusyBox can be had for the jail; `reason` says why not.
bool busybox_available(std::string* reason);
// Runs every case in one sandbox, in order; `work` holds the results.
std::vector<unpack_result> unpack_in_sandbox(const std::vector<unpack_case>& cases,
                                             const std::string& work);

// A number from the environment, or `fallback`.
uint64_t environment_count(const char* name, uint64_t fallback);
