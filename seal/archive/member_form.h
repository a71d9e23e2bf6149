// The bytes of a release archive's headers: fw-seal's own field rules, which pack writes by and
// verify and inspect take nothing but. Readers disagree on every odd field (a size that starts
// with a newline, a record BusyBox ignores, a second name for one member), so an archive is
// judged only when each of its headers is exactly what these rules make of the member it
// describes, and no reader's guess can decide what is judged. doc/packages.md states the rules.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// The two formats a release archive is written in: ustar (with extended headers) and newc.
enum class archive_format { tar, cpio };

inline constexpr size_t tar_block_bytes = 512;
inline constexpr size_t newc_header_bytes = 110;
inline constexpr char newc_trailer_name[] = "TRAILER!!!";
// The ustar name and link fields hold this much; longer ones go into an extended header.
inline constexpr size_t ustar_name_bytes = 100;
// The last time a tar header holds in its 11 octal digits.
inline constexpr int64_t latest_member_time = 077777777777;

// One member as its headers describe it.
struct member_form {
  std::string name;  // "setup", "setup/..." or "flash.bin"; a directory's without a slash
  mode_t mode = 0;   // its type and its permission bits with the special ones
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t time = 0;  // seconds, 0 to latest_member_time
  int64_t size = 0;  // the data that follows the headers
  // A symbolic link's target; in tar, for a hard link, the name of the member it links to.
  std::string link;
  bool hard_link = false;  // tar: a second name of the file `link` names
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  // tar: its extended attributes, security.capability first, then the others in byte order of
  // their names.
  std::vector<std::pair<std::string, std::string>> xattrs;
  // newc: the file's inode (the number of the member that first names it) and how many names
  // it has; a symbolic link's target is its data.
  uint32_t inode = 0;
  uint32_t links = 1;
};

// Puts attributes in the order the rules write them (member_form::xattrs), one name's values in
// the order given.
void order_xattrs(std::vector<std::pair<std::string, std::string>>* xattrs);

// The member's headers: in tar, an extended (PAX) header when its name or link is longer than
// the ustar field or it carries attributes, then its ustar header; in newc, its header with its
// name and the padding after it. False with `err` for a member the rules cannot write.
bool member_headers(archive_format format, const member_form& member, std::string* out,
                    std::string* err);
// The zeros after `size` bytes of data.
size_t padding_bytes(archive_format format, int64_t size);
// What ends an archive: two zero blocks in tar, the trailer member in newc, and nothing after.
std::string end_of_archive(archive_format format);

// The field of a tar member's headers (as `headers` holds them) that byte `at` lies in, for a
// message: "its mode field", "its extended header's records".
std::string tar_field_at(const std::string& headers, size_t at);
// The same for a newc header.
std::string newc_field_at(size_t at);

// The value of a field as the rules write it, or false for any other bytes: a tar size field
// of eleven octal digits and a blank.
bool read_tar_size_field(const char* field, int64_t* out);
// The number fields of a newc header after its magic, in header order, or where the first lies
// that is not eight lowercase hex digits (-1 when none).
inline constexpr size_t newc_number_count = 13;
int read_newc_numbers(const char* header, uint32_t (&out)[newc_number_count]);
// Whether a tar header's checksum field is the sum of its bytes as the rules write it.
bool tar_checksum_holds(const char* header);
// Where the first number field of a ustar header lies that is not a number as the rules write
// it (its digits, then the terminator they leave), or -1 when every one is: a field no two
// readers could read two ways.
int tar_malformed_number_at(const char* header);
// Whether byte `at` of a tar member's headers lies in a checksum field.
bool in_tar_checksum(const std::string& headers, size_t at);
