// The manifest of a sealed package: every payload file's name, plaintext size and SHA-256,
// and whether the image carries a trailer. It travels sealed as setup/.fw-manifest, so the
// device decrypts it with the rest, and its digest lines are what sha256sum -c reads:
//   cd /mnt/ramdisk && grep -v '^#' setup/.fw-manifest | sha256sum -c -
#pragma once

#include <stdint.h>

#include <map>
#include <string>

inline constexpr char manifest_name[] = ".fw-manifest";
inline constexpr char manifest_header[] = "# fw-seal manifest 1";
// The image's name in the manifest: where it lies on the device, beside the setup tree.
inline constexpr char manifest_image_name[] = "flash.bin";
inline constexpr int sha256_bytes = 32;

struct manifest_entry {
  int64_t size = -1;
  std::string sha256_hex;
};

struct package_manifest {
  bool image_trailer = false;
  // By the name under the RAM disk: "setup/<path in the tree>" or "flash.bin".
  std::map<std::string, manifest_entry> entries;
};

// sha256sum's escape for a name with a newline or a backslash; `escaped` says whether it took
// one. The reverse is false on an escape it does not know.
std::string escape_name(const std::string& name, bool* escaped);
bool unescape_name(const std::string& text, std::string* name);

std::string format_manifest(const package_manifest& manifest);
// Returns "" and fills `out`, or says what is wrong with the text.
std::string parse_manifest(const std::string& text, package_manifest* out);
