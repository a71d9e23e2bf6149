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
#include "tests/support/archive_mutations.h"
#include "tests/support/test_support.h"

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

// fw-seal `command` (verify or inspect) of `archive` as the device of `is_signed` judges it.
process_result verify_archive(const std::string& command, const std::string& archive,
                              bool is_signed);

// The generator's run of a seed, the same for the tests on this host and for the emulated
// board: its packages, two of each kind (tar and newc, plain and signed), each as pack wrote it
// first, then case N of the seed for N from 0, each a change of package N modulo their count.
std::vector<generated_package> generated_packages(uint64_t seed, const std::string& work);

enum class verify_verdict { taken, refused, no_archive };

struct generated_case {
  std::string name;  // "package P: as packed", "case N (package P): what was changed"
  size_t package = 0;
  std::string archive;  // in `work`; removed unless verify took it
  process_result verified;
  verify_verdict verdict = verify_verdict::refused;
  // Where verify's answer breaks its own rules (a status of its own, a line that does not name
  // the archive, pack's own bytes refused); "" when it keeps them.
  std::string fault;
};
// Item `item` of the run of `seed` over `packages`: the packages as packed for the first
// packages.size() items, then the seed's cases; written to `work` and judged by verify.
generated_case judged_case(const std::vector<generated_package>& packages, uint64_t seed,
                           uint64_t item, const std::string& work);
// The camera's unpacker of a package's archive: BusyBox tar or cpio, as the archive is.
const unpacker_profile* unpacker_of(const generated_package& package);
