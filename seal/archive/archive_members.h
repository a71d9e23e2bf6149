// The members of a release archive as pack writes them: in the order the device's unpacker
// should meet them, the names of one file linked to each other, and each member's form as the
// manifest records it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "manifest/manifest_format.h"
#include "seal/archive/archive_writer.h"
#include "seal/archive/member_form.h"

// One member as it goes into the archive.
struct packed_member {
  std::string name;                         // "setup", "setup/...", "flash.bin"
  std::string host;                         // where its content and time are on this host
  const manifest_record* record = nullptr;  // null for the package's own files
  const std::string* bytes = nullptr;       // sealing: an own file's content, in memory
  int plain_file = -1;                      // sealing: a payload file's index in the listing
  struct stat status = {};
  // Where it stands among the names of its file: newc's inode and count of names, tar's link
  // to the first name.
  member_form linked;
  // A file's content follows its headers on its first name in tar, on its last in newc.
  bool carries_data = true;
};

// The members in the order the device's unpacker should meet them: the setup directory, the
// manifest and signature, every other entry by name (a directory's name sorts before all it
// holds) and the image last.
bool list_members(const archive_request& request, std::vector<packed_member>* out,
                  std::string* err);
// The member as the manifest records it; for the package's own files, mode 0644 and the owner
// every member gets. A file's size is set as its content is opened.
bool form_of(const archive_request& request, const packed_member& m, member_form* out,
             std::string* err);
// Whether the member is a file, whose content follows its headers.
bool is_file(const packed_member& m);
