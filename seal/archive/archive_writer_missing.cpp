// The archive writer of a build without fw-seal (a device's, a fuzzer's), whose fw-seal
// libraries serve its fault tests and fuzzers only: it refuses, saying why.
#include "seal/archive/archive_writer.h"

#include "seal/io/file_io.h"

namespace {

constexpr char no_archives[] = "this build writes no archives: it was built without fw-seal";

}  // namespace

written_files standing_files_of(const package_listing&) {
  return {};
}

bool read_source_date_epoch(const char*, int64_t*, std::string* err) {
  return failed(err, no_archives);
}

bool write_package_archive(const std::string&, const archive_request&, archive_file*,
                           archive_contents*, std::string* err) {
  return failed(err, no_archives);
}

bool commit_package_archive(archive_file*, std::string* err) {
  return failed(err, no_archives);
}
