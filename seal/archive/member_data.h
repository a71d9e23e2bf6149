// A member's data as the device reads a file of its name, taken while the archive streams by:
// decrypted or digested through a stream, kept whole (the manifest and the signature), taken
// from the ledger of the run that has just written the archive, or passed over; and the zeros
// that pad it, every one of them.
#pragma once

#include <stdint.h>

#include <string>

#include "seal/archive/archive_reader.h"
#include "seal/archive/unpacked_tree.h"

// The data of the member `name` of `tree`, `size` bytes at `*at`, and its padding, read into
// `file` (null: passed over, as the device's reading of it needs none); `*at` moves past both.
// False with `err` for an archive refused, a read that fails or an interruption.
bool read_member_data(const archive_reading& request, const unpacked_tree& tree,
                      const std::string& name, int64_t size, unpacked_file* file, int64_t* at,
                      std::string* err);
