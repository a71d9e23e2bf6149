// The probe that establishes a row of the unpacker table: an archive with one member of each
// kind and bit an unpacker may drop, written as pack writes its archives (libarchive; PAX with
// SCHILY attribute records, or newc), and what the row says unpacking it as root leaves.
#pragma once

#include <string>
#include <vector>

#include "seal/archive/unpacker_profiles.h"
#include "tests/tools/entry_listing.h"

// A column of the table that the probe exercises in `format` (newc carries no names and no
// attributes, so the cpio probe tests neither).
struct profile_column {
  const char* name;
  bool unpacker_profile::*value;
  bool tar_only;
};
extern const profile_column probe_columns[];
extern const size_t probe_column_count;

// Writes the probe in `format` to `path`.
bool write_probe_archive(const std::string& path, archive_format format, std::string* err);
// /etc/passwd and /etc/group for the unpacker's run: they give the owner name of the one named
// member ids of its own, so a tar that maps names shows it.
std::string probe_passwd();
std::string probe_group();

// Where what `unpacked` holds (the probe in `format`, unpacked by `unpacker`) is not what the
// row says, one line each, naming the member and the column; none when the row holds.
std::vector<std::string> probe_mismatches(const unpacker_profile& unpacker, archive_format format,
                                          const std::vector<listed_entry>& unpacked);
