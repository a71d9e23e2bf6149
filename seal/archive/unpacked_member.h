// One member of a release archive unpacked into the tree as its unpacker leaves it: the type,
// the permission bits, the owner and the attributes the unpacker restores, a symbolic link's
// owner as the kernel makes it, a later name of a file as that file; and its data as the device
// reads a file of its name, taken while the archive streams by (decrypted or digested through a
// stream, kept whole for the manifest and the signature, taken from the ledger of the run that
// has just written the archive, or passed over), with the zeros that pad it, every one of them.
#pragma once

#include <stdint.h>

#include <string>

#include "seal/archive/archive_reader.h"
#include "seal/archive/member_form.h"
#include "seal/archive/unpacked_tree.h"

// Where a member stands among the names of its file.
struct member_place {
  bool second_name = false;  // a later name of a file met before
  std::string first_name;    // that file's first name
  bool content = true;       // it brings the file's content (newc: only the last name does)
};

// The member `form`, whose headers start at `offset` and its data at `*at`, into `tree` as the
// request's unpacker leaves it, and its data and padding read; `*at` moves past them. False
// with `err`, one line, for a member no unpacker makes as the device reads it, an archive
// refused within its data, a read that fails or an interruption.
bool unpack_member(const archive_reading& request, const member_form& form,
                   const member_place& place, int64_t offset, unpacked_tree* tree, int64_t* at,
                   std::string* err);
