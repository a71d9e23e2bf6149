// The archive writer of a build configured without libarchive (a device build, whose fw-seal
// libraries serve its fault tests only): it refuses, saying why.
#include "seal/archive/archive_writer.h"

#include "seal/io/file_io.h"

bool read_source_date_epoch(const char*, int64_t*, std::string* err) {
  return failed(err, "this build of fw-seal writes no archives (configured without libarchive)");
}

bool write_package_archive(const std::string&, const archive_request&, std::string* err) {
  return failed(err, "this build of fw-seal writes no archives (configured without libarchive)");
}
