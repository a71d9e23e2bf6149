// Release archives for tests: the bytes fw-seal pack would write for a tree as it stands (so a
// changed tree can be archived again without being judged first), an archive taken apart into
// its members, the raw edits a hostile archive is made of, and what an unpacker left, listed
// with every file's content.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "seal/archive/member_form.h"
#include "seal/archive/unpacker_profiles.h"

struct archive_member {
  member_form form;
  std::string data;  // a regular file's content, for the member that carries it
};

// The members of the package at `root` (setup/ and flash.bin, if any) in pack's order, as pack
// writes them in `format`: every attribute when `all_xattrs`, else the capability alone.
std::vector<archive_member> members_of_tree(const std::string& root, archive_format format,
                                            bool all_xattrs);
// The archive of `members`, with its end.
std::string archive_of(archive_format format, const std::vector<archive_member>& members);
// The archive fw-seal pack would write of the tree at `root`.
std::string archive_of_tree(const std::string& root, archive_format format, bool all_xattrs);

// One member of an archive as it lies there: its headers and its data, each by offset.
struct member_span {
  std::string name;
  size_t headers = 0;  // where its headers start
  size_t ustar = 0;    // tar: where its ustar header starts
  size_t data = 0;     // where its data starts
  size_t size = 0;     // its data's bytes
  size_t end = 0;      // where the next member starts
};
// The members of an archive fw-seal pack wrote, and where its end starts.
std::vector<member_span> spans_of(archive_format format, const std::string& archive,
                                  size_t* end = nullptr);
// The member named `name`; it must be there.
member_span span_named(const std::vector<member_span>& spans, const std::string& name);

// A ustar header's field by its offset and width, and the checksum made right again after a
// change (as one who edits a header by hand does, so that the change reaches the reader).
void put_field(std::string* header, size_t at, size_t width, const std::string& value);
void fix_checksum(std::string* header);
// An extended header of `records` ("LENGTH key=value\n" each) as a block of type `type` ('x',
// 'g') with its padding.
std::string extended_header(char type, const std::string& records);
std::string pax_record(const std::string& key, const std::string& value);
// A plain ustar header of a regular file `name` of `size` bytes, to edit further.
std::string plain_tar_header(const std::string& name, size_t size, char type = '0');

// Every entry an unpacker left, by its escaped name: its line of entry_listing.h, a regular
// file's content by its SHA-256 included, as unpacked-entries prints it on the board.
std::map<std::string, std::string> unpacked_listing(const std::string& root);
