// One member of a release archive read from its bytes: its headers found and bounded before
// anything parses them (a header of a type pack never writes is refused by its type, an
// extended header by its size, a newc name and link target by theirs), then decoded by
// libarchive from those bytes alone, so that no reader is given a byte beyond them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/package_layout.h"
#include "seal/archive/member_form.h"
#include "seal/archive/unpacker_profiles.h"

// A member's name is at most what the device can form below the RAM disk (its paths hold
// 1023 characters), and a link's target at most PATH_MAX - 1 bytes: no unpacker makes more.
inline constexpr size_t longest_member_name = longest_device_path - sizeof ramdisk_path;
inline constexpr size_t longest_link_target = 4095;
// A member's headers, extended ones included, hold at most this: well above what pack writes
// (a name, a link's target and the attributes the manifest records).
inline constexpr int64_t largest_member_header = 512 << 10;

// A member's headers as they lie in the archive: in tar, its extended header (block, records
// and padding) if any, then its ustar header; in newc, its header, name and padding, and a
// symbolic link's target with its padding.
struct raw_member {
  int64_t offset = 0;
  std::string headers;
  bool end = false;  // the end of the archive starts here instead (tar's first zero block,
                     // newc's trailer)
};

// The words for a byte of a member that is not the one pack writes there, and what follows
// every refusal of a form pack does not write.
inline constexpr char not_packed[] =
    "; only archives fw-seal pack writes are judged (make it with fw-seal pack)";
std::string not_as_packed(int64_t offset, const std::string& what);

// Why a member's bytes are refused: where, and what.
struct member_fault {
  enum { unreadable, bounded, departs } kind = bounded;
  int64_t offset = 0;
  std::string name;  // the member's, once it is known
  std::string what;
};

// The headers of the member at `at` of the archive open on `fd`; false with `fault`.
bool read_member_headers(int fd, archive_format format, int64_t at, raw_member* out,
                         member_fault* fault);
// What they say, as libarchive reads them; false with `fault`.
bool decode_member(const raw_member& raw, archive_format format, member_form* out,
                   member_fault* fault);

// `length` bytes at `offset`, fewer where the archive ends; false with `fault` for a read
// that fails.
bool read_archive_bytes(int fd, int64_t offset, size_t length, std::string* out,
                        member_fault* fault);
