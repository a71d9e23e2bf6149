// libarchive's handles, each released on every path by its holder: a writer, a reader, an
// entry.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/holders.h"

inline void free_archive_writer(struct archive* writer) {
  archive_write_free(writer);
}
inline void free_archive_reader(struct archive* reader) {
  archive_read_free(reader);
}
inline void free_archive_entry(struct archive_entry* entry) {
  archive_entry_free(entry);
}
using archive_writer_holder = holder<struct archive*, nullptr, free_archive_writer>;
using archive_reader_holder = holder<struct archive*, nullptr, free_archive_reader>;
using archive_entry_holder = holder<struct archive_entry*, nullptr, free_archive_entry>;
