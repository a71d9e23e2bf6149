// unpacked-entries DIR: what an unpacker left in DIR, one line per entry (entry_listing.h), on
// standard output. The emulated board runs it on what its BusyBox unpacked.
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/tools/entry_listing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: unpacked-entries DIR\n");
    return 2;
  }
  std::vector<listed_entry> entries;
  std::string err;
  if (!list_entries(argv[1], &entries, &err)) {
    fprintf(stderr, "unpacked-entries: %s\n", err.c_str());
    return 1;
  }
  for (const listed_entry& entry : entries)
    printf("%s\n", entry_line(entry).c_str());
  return 0;
}
