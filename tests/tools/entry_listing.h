// What an unpacker left in a directory, one line per entry, for comparing with what the archive
// carried: built for the host's tests and, as unpacked-entries, for the emulated board, so both
// describe their BusyBox's work in the same words.
#pragma once

#include <string>
#include <vector>

// One entry as a line of nine fields, blank-separated:
//   NAME TYPE MODE UID:GID RDEV TARGET LINKED XATTRS CONTENT
// NAME relative to the root, bytes outside '!'..'~' and the backslash as \ooo; TYPE dir, file,
// link, fifo, char, block or socket; MODE four octal digits; RDEV MAJOR:MINOR of a device node;
// TARGET a link's target in hex; LINKED the first name (in order) of a file's other hard links;
// XATTRS NAME=HEXVALUE,... by name; CONTENT the SHA-256 of a regular file's bytes in hex. "-"
// for a field that does not apply or is empty.
struct listed_entry {
  std::string name;
  std::string type;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string rdev = "-";
  std::string target = "-";
  std::string linked = "-";
  std::string xattrs = "-";
  std::string content = "-";
};

// Every entry below `root`, depth first, by name; false with `err` when one cannot be read.
bool list_entries(const std::string& root, std::vector<listed_entry>* out, std::string* err);

std::string entry_line(const listed_entry& entry);
// A line entry_line wrote; false for anything else.
bool parse_entry_line(const std::string& line, listed_entry* out);
