// A package read from a release archive: the tree that unpacking the archive on the device
// would leave, held in memory entry by entry, which the judgment reads as its source in place of
// a tree on this host. The archive's reader fills it in one pass; nothing of it is ever written.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/entry_check.h"
#include "seal/package/package_source.h"
#include "seal/io/key_pair.h"
#include "seal/io/streams.h"

// How the device takes a regular file, by its name alone: decrypted (the payload and the
// image), digested as it stands (everything at or below a control file), kept whole (the
// manifest and the signature), or not looked at (a path too long for the device, or below
// the manifest or signature).
enum class file_reading : unsigned char { unread, decrypted, digested, kept };
file_reading reading_of_name(const std::string& name);

// One regular file's content as the device reads it, taken while the archive streamed by;
// hard links share it.
struct unpacked_file {
  file_reading reading = file_reading::unread;
  int64_t size = 0;           // its bytes as the archive gives them
  int64_t trailer_bytes = 0;  // decrypted: the last bytes left out as the image's trailer
  bool read = false;          // decrypted, or digested, whole
  std::string problem;        // why not
  int64_t plain_bytes = 0;
  unsigned char sha256[32] = {};  // of the plaintext, or of the bytes as they stand
  bool has_end = false;
  unsigned char end[8] = {};  // the image's last 8 bytes, for its trailer
  std::string text;           // kept: the sealed bytes, unless over the device's limit
  bool too_large = false;     // kept: over it
};

// What an entry carries besides its status: few entries have any of it.
struct unpacked_extra {
  std::string target;                                       // a symbolic link's
  std::string capability;                                   // "" for none
  std::vector<std::pair<std::string, std::string>> xattrs;  // the others, by name, each once
};

// The kind of archive member an entry came from, for inspect and verify's JSON.
enum class member_kind : unsigned char {
  file,
  hard_link,
  directory,
  link,
  char_device,
  block_device,
  fifo
};
const char* member_kind_name(member_kind kind);

struct unpacked_entry {
  std::string name;  // "setup", "setup/..." or "flash.bin"
  // As the unpacker leaves it: the type and permission bits, the numeric owner, the device.
  mode_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  uint32_t inode = 0;  // hard links share it
  int32_t file = -1;   // a regular file's index in unpacked_tree::files
  int32_t extra = -1;  // its index in unpacked_tree::extras
  // Where the archive holds it.
  uint32_t member = 0;  // its index among the members
  int64_t offset = 0;   // of its first header
  member_kind kind = member_kind::file;
  // Below a directory, in name order.
  int32_t first_child = -1;
  int32_t next_sibling = -1;
};

struct unpacked_tree {
  std::string archive;  // FILE, as it was given
  const char* format = "";
  const char* unpacker = "";
  std::deque<unpacked_entry> entries;  // in the archive's order; never moved, so names stay put
  std::vector<unpacked_file> files;
  std::vector<unpacked_extra> extras;
  std::map<std::string_view, uint32_t> by_name;  // into entries
  size_t members = 0;                            // every member read, the end marker aside
};

// The name of the directory that holds the entry `name`: "" for setup and flash.bin.
std::string parent_of(const std::string& name);
// The entry of `name`, or null.
const unpacked_entry* find_unpacked(const unpacked_tree& tree, const std::string& name);
// Where messages place it: "FILE:NAME".
std::string unpacked_path(const unpacked_tree& tree, const std::string& name);
// Its status as lstat would give it on the device.
struct stat unpacked_status(const unpacked_tree& tree, const unpacked_entry& entry);

// The tree as the source a judgment reads, `tree` outliving it: each entry's status as lstat
// would give it on the device (st_dev 0, st_ino its inode, a file's size that of its content),
// a file's content as the device reads a file of its name, taken while the archive streamed
// by, and every failure in the words a file on this host gets.
package_source unpacked_source(const unpacked_tree& tree);
