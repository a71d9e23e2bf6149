// Where a package lies on the device once it has been unpacked into the RAM disk.
#pragma once

#include <stdint.h>

#define UNSEAL_RAMDISK "/mnt/ramdisk"
#define UNSEAL_SETUP_ROOT UNSEAL_RAMDISK "/setup"

// A child path on the device holds at most 1023 characters.
inline constexpr int tree_path_bytes = 1024;
inline constexpr int longest_device_path = tree_path_bytes - 1;

inline constexpr char ramdisk_path[] = UNSEAL_RAMDISK;
inline constexpr char setup_root_path[] = UNSEAL_SETUP_ROOT;
inline constexpr char package_image_path[] = UNSEAL_RAMDISK "/flash.bin";
inline constexpr int image_trailer_length = 8;
// The device counts sizes in signed 32 bits: a file of 2 GiB or more is refused before it is
// mapped, so fw-seal refuses it too.
inline constexpr int64_t largest_file_bytes = INT32_MAX;
// The package's own scripts, which the hand-over runs: check, and patch when check succeeds.
inline constexpr char handover_check_path[] = UNSEAL_SETUP_ROOT "/check";
inline constexpr char handover_patch_path[] = UNSEAL_SETUP_ROOT "/patch";

// The control files at the top of the setup tree stay as they are: neither decrypted nor walked.
inline constexpr int control_file_count = 4;
inline constexpr const char* control_file_paths[control_file_count] = {
    UNSEAL_SETUP_ROOT "/install",
    UNSEAL_SETUP_ROOT "/release-list",
    UNSEAL_SETUP_ROOT "/sign.sf",
    UNSEAL_SETUP_ROOT "/manifest.mf",
};

// The same files by their name relative to the root of a setup tree.
inline const char* control_file_name(int index) {
  return control_file_paths[index] + sizeof(setup_root_path);
}
