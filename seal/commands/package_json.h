// What verify and inspect show beside their own fields, in their text and JSON documents: the
// release archive they read, and the signatures they checked.
#pragma once

#include <string>
#include <vector>

#include "seal/archive/unpacked_tree.h"
#include "seal/keys/signature_list.h"

// A mode as both documents show it, in four octal digits: "0755".
std::string octal_mode(unsigned mode);
// "archive FILE: tar, as busybox-tar unpacks it, 27 members"
std::string archive_summary(const unpacked_tree& tree);
// {"file": ..., "format": "tar"|"cpio", "unpacker": ..., "members": N}
std::string archive_json(const unpacked_tree& tree);
// The fields that place an entry in the archive: "member" (its index, from 0),
// "member_offset" (of its first header) and "member_type" (file, hardlink, dir, symlink,
// char, block, fifo); each null for an entry no member gave.
std::string member_json_fields(const unpacked_entry* member);
// Every member, in the archive's order, as the unpacker leaves it: [{"name", the fields
// above, "mode", "uid", "gid", "size" (files, else null), "target" (links)}, ...].
std::string members_json(const unpacked_tree& tree);
// [{"key_id": ..., "verified": true|false|null}, ...]: null for a signature by a key not
// given, and for the key of a DER alone that verified under none.
std::string signatures_json(const std::vector<signature_check>& checks);
