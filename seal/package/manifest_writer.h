// The manifest fw-seal writes into every package (setup/.fw-manifest, sealed like a payload
// file). Its format, and the one parser that fw-seal's verify and the device share, are in
// manifest/manifest_format.h; this is the writer's model of it.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "manifest/entry_check.h"
#include "manifest/manifest_format.h"
#include "manifest/package_rules.h"
#include "seal/io/hex_text.h"

inline constexpr int sha256_bytes = manifest_sha256_bytes;

struct manifest_entry {
  manifest_kind kind = manifest_kind::payload;
  unsigned mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = -1;       // payload and plain files
  std::string sha256_hex;  // payload and plain files
  std::string target;      // links
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  std::string capability;    // the attribute's bytes; empty for none
  std::string xattrs = "-";  // as the format writes them
};

struct package_manifest {
  int format = 2;
  bool image_trailer = false;
  bool has_image = false;
  bool all_xattrs = false;
  uint32_t security_version = 0;
  std::vector<std::string> compatible;
  std::string release;
  std::string fw_seal_version;
  std::string sealing_key;  // the key's fingerprint
  // By the name under the RAM disk: "setup", "setup/<path in the tree>" or "flash.bin".
  std::map<std::string, manifest_entry> entries;
};

// sha256sum's escape for a name with a newline or a backslash; `escaped` says whether it took
// one. The reverse is false on an escape it does not know.
std::string escape_name(const std::string& name, bool* escaped);
bool unescape_name(const std::string& text, std::string* name);

// Format 1 lists the payload files' sizes and digests only, as fw-seal wrote it before.
std::string format_manifest(const package_manifest& manifest);

// What the shared parser read, in the writer's terms: format_manifest gives the same text back.
package_manifest manifest_from_parsed(const parsed_manifest& parsed);
