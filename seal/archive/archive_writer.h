// A sealed package written as one archive, as the camera's unpacker turns it back into the tree
// that was signed: every member carries what the manifest records (type, mode, numeric owner,
// link target, device numbers, capability and attributes), the content comes from the tree,
// and the bytes depend on nothing but the tree (and SOURCE_DATE_EPOCH).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "manifest/manifest_format.h"
#include "seal/archive/unpacker_profiles.h"
#include "seal/io/key_pair.h"
#include "seal/io/progress.h"
#include "seal/io/streams.h"
#include "seal/io/file_ledger.h"
#include "seal/package/listing.h"
#include "seal/package/tree_description.h"
#include "seal/package/work_directory.h"

// seal --archive: the writer seals a plain tree into the archive itself. Each payload file's
// plaintext is open, read once already for its digest, and sealed as its member is written;
// the package's own files are these sealed bytes.
struct sealing_plan {
  std::string manifest;   // sealed
  std::string signature;  // sealed; "" for an unsigned package
  int64_t own_files_time = 0;
  std::vector<int> plain_fds;              // by the file's index in the listing
  std::vector<stream_totals> plain;        // the same: what the first reading found
  const unsigned char* trailer = nullptr;  // the image's, or null
};

struct archive_request {
  archive_format format = archive_format::tar;
  const package_listing* listing = nullptr;   // the package, as the judgment lists it
  const sealing_plan* sealing = nullptr;      // null unless the listing is of a plain tree
  const parsed_manifest* manifest = nullptr;  // its manifest, format 2
  owner_override own_files_owner;             // the manifest's and signature's owner; 0:0 unset
  bool has_time_limit = false;
  int64_t time_limit = 0;  // no member's time later than this (SOURCE_DATE_EPOCH)
  // The files the listing does not describe as they were before the manifest was read: a
  // member's content must come from the very file that was listed and read.
  written_files standing;
  // Each payload file's content is decrypted under `key` as it is copied into the archive, so
  // the judgment that follows needs no second read of it.
  const key_pair* key = nullptr;
  stream_buffers* buffers = nullptr;
  progress* shown = nullptr;  // may be null
};

// What the write met, for the judgment that decides whether the archive is renamed into place:
// each payload file's content by its name in the manifest (under the name that carried it), and
// the identity of every file whose bytes went into the archive.
struct archive_contents {
  written_files payload;
  std::map<std::string, file_identity> copied;
};

// The package's own files (the manifest and the signature) and the image as they stand, by
// their names in the archive, for archive_request::standing; taken before the judgment.
written_files standing_files_of(const package_listing& listing);

// Reads SOURCE_DATE_EPOCH from `text`: decimal seconds; false with `err` for anything else.
bool read_source_date_epoch(const char* text, int64_t* out, std::string* err);

// An archive being written: its temporary lies in a work directory beside the archive's path
// (removed with it unless the archive was renamed into place).
struct archive_file {
  std::string path;  // where it goes
  work_directory work;
  std::string temporary;
};

// Writes the archive into a temporary beside `path` and syncs it; `path` must not exist. False
// with `err` (nothing left of it) on any failure or interruption; `contents` gets what went in.
bool write_package_archive(const std::string& path, const archive_request& request,
                           archive_file* out, archive_contents* contents, std::string* err);
// Renames the written archive to its path, never over a file that is there, and syncs the
// directory.
bool commit_package_archive(archive_file* archive, std::string* err);
