// A release archive read as the camera's unpacker would unpack it: in one pass, nothing
// written, into the tree the judgment takes (seal/archive/unpacked_tree.h). Only an archive
// whose every byte is accounted for is read: each member's headers exactly as fw-seal pack
// writes them for the member they describe (seal/archive/member_form.h), its data padded with
// zeros, the members in the order pack writes them, and the end where pack puts it. So the
// tree judged is the one BusyBox's tar and cpio, GNU tar and libarchive all unpack. Anything
// else is refused at the member and byte where it departs, and an archive that would not
// unpack into exactly one tree (a name outside the package, a member below a link, a
// truncated archive, bounds passed) at its first such member.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/package_layout.h"
#include "manifest/package_rules.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/io/file_ledger.h"
#include "seal/archive/unpacked_tree.h"
#include "seal/io/key_pair.h"
#include "seal/io/progress.h"
#include "seal/io/streams.h"

// The shortest line by which a manifest lists an entry: a manifest the device reads lists no
// more entries than its limit holds such lines. The manifest and signature it does not list.
inline constexpr char shortest_entry_line[] = "# entry dir 0000 0 0 - - - setup/x\n";
inline constexpr size_t most_members =
    static_cast<size_t>(largest_sealed_manifest) / (sizeof shortest_entry_line - 1) + 2;
// The names, link targets and attributes of the whole tree, which the reader holds, are at
// most what a manifest within the device's limit can list.
inline constexpr int64_t most_held_bytes = largest_sealed_manifest;

// What the open file `fd` (`path`) holds, by its first bytes: tar (the ustar magic) or cpio of
// the newc format ("070701" or "070702"). False with `err` for any other content.
bool archive_format_of(int fd, const std::string& path, archive_format* out, std::string* err);

struct archive_reading {
  std::string path;  // FILE as given, for messages
  int fd = -1;       // open on it
  int64_t size = 0;  // its length
  archive_format format = archive_format::tar;
  const unpacker_profile* unpacker = nullptr;
  // Every file's content is read under it; without, only the headers and the package's own
  // files (inspect).
  const key_pair* key = nullptr;
  // The archive this run has just written: each payload file's content is the ledger's, not
  // read again.
  const written_files* written = nullptr;
  stream_buffers* buffers = nullptr;
  progress* shown = nullptr;  // may be null
};

// Reads every member into `out`, as the unpacker leaves it; false with `err`, one line naming
// the member, for an archive refused.
bool read_package_archive(const archive_reading& request, unpacked_tree* out, std::string* err);
