// The archive reader of a build without fw-seal (a device's, a fuzzer's), whose fw-seal
// libraries serve its fault tests and fuzzers only: it refuses, saying why.
#include "seal/archive/archive_reader.h"

#include "seal/io/file_io.h"

bool archive_format_of(int, const std::string&, archive_format*, std::string* err) {
  return failed(err, "this build reads no archives: it was built without fw-seal");
}

bool read_package_archive(const archive_reading&, unpacked_tree*, std::string* err) {
  return failed(err, "this build reads no archives: it was built without fw-seal");
}
