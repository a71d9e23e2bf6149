// The archive writer of a build without fw-seal (a device's, a fuzzer's), whose fw-seal
// libraries serve its fault tests and fuzzers only: it refuses, saying why.
#include "seal/archive/archive_writer.h"

#include "seal/io/file_io.h"

bool read_source_date_epoch(const char*, int64_t*, std::string* err) {
  return failed(err, "this build writes no archives: it was built without fw-seal");
}

bool write_package_archive(const std::string&, const archive_request&, std::string* err) {
  return failed(err, "this build writes no archives: it was built without fw-seal");
}
