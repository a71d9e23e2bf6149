// One member of a release archive into the tree as its unpacker leaves it: the type, the
// permission bits, the owner and the attributes the unpacker restores, a symbolic link's owner
// as the kernel makes it, and a later name of a file as that file.
#pragma once

#include <stdint.h>

#include <string>

#include "seal/archive/member_form.h"
#include "seal/archive/unpacked_tree.h"
#include "seal/archive/unpacker_profiles.h"

// Where a member stands among the names of its file.
struct member_place {
  bool second_name = false;  // a later name of a file met before
  std::string first_name;    // that file's first name
  bool content = true;       // it brings the file's content (newc: only the last name does)
};

// The member `form`, whose first header is at `offset`, into `tree` as `unpacker` leaves it. A
// regular file gets `*data` true and `*file` the file its data is read into, null when the data
// is passed over. False with `err`, one line naming the member, for a member no unpacker makes
// as the device reads it.
bool unpack_member(const unpacker_profile& unpacker, const member_form& form,
                   const member_place& place, int64_t offset, unpacked_tree* tree, bool* data,
                   unpacked_file** file, std::string* err);
