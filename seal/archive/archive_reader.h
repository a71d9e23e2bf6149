// A release archive read as the camera's unpacker would unpack it: in one pass, in any member
// order, nothing written, into the tree the judgment takes (seal/package/unpacked_tree.h).
// Only what a tree can stand for is read: an archive that would not unpack into exactly one
// tree (a name outside the package, one met twice, a member below a link, a truncated
// archive, a header or a count beyond the bounds below) is refused at its first such member.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "manifest/package_rules.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/io/key_pair.h"
#include "seal/io/progress.h"
#include "seal/io/streams.h"
#include "seal/package/unpacked_tree.h"

// A member's name, or a link's target, is at most PATH_MAX - 1 bytes: no unpacker makes more.
inline constexpr size_t longest_member_name = 4095;
// A member's headers, extended ones included, hold at most this: well above what pack writes
// (a name, a link's target and the attributes the manifest records).
inline constexpr int64_t largest_member_header = 512 << 10;
// libarchive finds a newc member's other names in a list it searches whole for every member
// of several links, so members whose other names are yet to come are bounded, the time with
// them. pack writes none such but hard links; GNU cpio writes each directory as one.
inline constexpr size_t most_waiting_links = 16384;
// The shortest line by which a manifest lists an entry: a manifest the device reads lists no
// more entries than its limit holds such lines. The manifest and signature it does not list.
inline constexpr char shortest_entry_line[] = "# entry dir 0000 0 0 - - - setup/x\n";
inline constexpr size_t most_members =
    static_cast<size_t>(largest_sealed_manifest) / (sizeof shortest_entry_line - 1) + 2;

// What the open file `fd` (`path`) holds, by its first bytes: tar (the ustar magic) or cpio of
// the newc format ("070701" or "070702"). False with `err` for any other content.
bool archive_format_of(int fd, const std::string& path, archive_format* out, std::string* err);

struct archive_reading {
  std::string path;  // FILE as given, for messages
  int fd = -1;       // open on it, at its start
  archive_format format = archive_format::tar;
  const unpacker_profile* unpacker = nullptr;
  // Every file's content is read under it; without, only the headers and the package's own
  // files (inspect).
  const key_pair* key = nullptr;
  stream_buffers* buffers = nullptr;
  progress* shown = nullptr;  // may be null
};

// Reads every member into `out`, as the unpacker leaves it; false with `err`, one line naming
// the member, for an archive refused.
bool read_package_archive(const archive_reading& request, unpacked_tree* out, std::string* err);
