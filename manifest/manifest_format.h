// The manifest of a sealed package: one definition that fw-seal writes and verifies by, and
// that the device checks signed packages by, so both judge every manifest alike.
//
// Format 2 lists every entry of the package, the setup tree's root and the image included,
// with its type, mode, owner and what else defines it; its digest lines are what
// `sha256sum -c` reads, so a package's own check script can prove the payload:
//   # fw-seal manifest 2
//   # fw-seal-version 0.1.0
//   # sealing-key 0123456789abcdef
//   # security-version 0
//   # compatible cam-a                      (any number, none included)
//   # release 1.4.2                         (optional)
//   # image-trailer yes|no
//   # image yes|no
//   # all-xattrs yes|no
//   # entry KIND MODE UID GID DETAIL CAPABILITY XATTRS NAME     (sorted by NAME)
//   SHA256  NAME                            (payload and plain files, in the same order)
// KIND is dir, payload (decrypted on the device), plain (a control file, kept as it stands),
// link, char, block, fifo or socket; MODE four octal digits; DETAIL the size of a file, the
// hex of a link's target, MAJOR:MINOR of a device node, else "-"; CAPABILITY the hex of the
// file capability or "-"; XATTRS "-" or NAMEHEX=VALUEHEX,... (with all-xattrs, the capability
// aside). NAME is "setup", "setup/<path>" or "flash.bin", with "\\" and "\n" escaped; a digest
// line with an escaped name starts with "\", as sha256sum writes it.
//
// Format 1, which only lists payload files by "# size N NAME", is still read.
//
// The parser needs no C++ run-time library: the device links it.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr char manifest_header_1[] = "# fw-seal manifest 1";
inline constexpr char manifest_header_2[] = "# fw-seal manifest 2";
inline constexpr char manifest_root_name[] = "setup";
inline constexpr char manifest_image_name[] = "flash.bin";
inline constexpr int manifest_sha256_bytes = 32;
inline constexpr int manifest_compatible_limit = 16;

enum class manifest_kind : unsigned char {
  directory,
  payload,
  plain,
  link,
  char_device,
  block_device,
  fifo,
  socket,
};

struct manifest_record {
  const char* name;  // unescaped
  manifest_kind kind;
  unsigned mode;  // the permission bits with set-user-ID, set-group-ID and sticky
  uint32_t uid;
  uint32_t gid;
  int64_t size;                 // payload and plain files, else -1
  const unsigned char* target;  // a link's target
  size_t target_length;
  uint32_t device_major;
  uint32_t device_minor;
  const unsigned char* capability;  // null for none
  size_t capability_length;
  const char* xattrs;  // "-" or the encoded list; null in format 1, which records no metadata
  bool has_digest;
  unsigned char sha256[manifest_sha256_bytes];
};

struct manifest_info {
  int format;  // 1 or 2
  bool image_trailer;
  bool has_image;  // format 1: whether flash.bin is listed
  bool all_xattrs;
  uint32_t security_version;
  int compatible_count;
  const char* compatible[manifest_compatible_limit];
  const char* release;          // null for none
  const char* fw_seal_version;  // null in format 1
  const char* sealing_key;      // 16 hex digits; null in format 1
};

struct parsed_manifest {
  manifest_info info;
  manifest_record* records;  // [count], strictly ascending by name
  size_t count;
};

struct manifest_problem {
  int line;  // 0: the whole text
  const char* what;
};

// Parses `text`, `length` bytes followed by a zero byte, in place: the records point into it.
// Their storage is allocated with calloc and handed to `*storage`, for the caller to free.
// Returns 0, or -1 with `problem` saying what is wrong and where.
int parse_manifest_text(char* text, size_t length, parsed_manifest* out, void** storage,
                        manifest_problem* problem);

const manifest_record* find_manifest_record(const parsed_manifest& manifest, const char* name);

// A character of a compatible string or a release: A-Za-z0-9 and "._,+-".
bool is_label_character(unsigned char c);

const char* kind_name(manifest_kind kind);
