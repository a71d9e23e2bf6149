/*
 * Gathers what a command needs before it works on a package, and gives it back when the session
 * ends. For an archive operand, open_judged_package opens and checks the file, and
 * read_archive_package must follow to fill the listing; for directories, open_package_session
 * takes locks and lists them at once. Both ways load the key and the crypto library through
 * open_key_session and collect their results in one package_session.
 */
#include "seal/commands/package_session.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include "base/crypto_library.h"
#include "base/shown_name.h"
#include "manifest/package_rules.h"
#include "seal/archive/archive_reader.h"
#include "seal/io/file_io.h"
#include "seal/keys/key_file.h"

namespace {

// lstat does not follow links, so a dangling symlink counts as an entry too. A failure of any
// kind, not just a missing name, reads as no entry.
bool has_entry(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

bool is_directory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string child_of(const std::string& dir, const char* name) {
  return dir == "/" ? std::string("/") + name : dir + "/" + name;
}

// A SETUP_DIR that is one level too high: no scripts of its own, both in its setup/.
bool scripts_one_level_down(const std::string& dir) {
  std::string setup = child_of(dir, "setup");
  return !has_entry(child_of(dir, "check")) && !has_entry(child_of(dir, "patch")) &&
         has_entry(child_of(setup, "check")) && has_entry(child_of(setup, "patch"));
}

bool open_key_session(const std::string& key_path, package_session* out, std::string* err) {
  std::vector<std::string> warnings;
  bool read = read_key_file(key_path.c_str(), &out->key, &warnings, err);
  // Printed before the result is tested, so warnings come out even when the key could not be read.
  warn(warnings);
  if (!read)
    return false;
  open_crypto_library();
  // The destructor closes the library on this flag, so a key that fails to read must leave it
  // false.
  out->library_open = true;
  out->buffers = std::make_unique<stream_buffers>();
  return true;
}

}  // namespace

package_operands operands_of_package(const std::vector<std::string>& operands) {
  package_operands out;
  out.setup_dir = operands.empty() ? "" : operands[0];
  out.image = operands.size() > 1 ? operands[1] : "";
  // Two operands are taken as written; only a lone one can stand for a package directory. For
  // example, "out/" holding setup/ and flash.bin becomes "out/setup" and "out/flash.bin".
  if (operands.size() != 1)
    return out;
  std::string dir = without_trailing_slashes(operands[0]);
  // A setup tree of its own is never taken for a package directory.
  if (!is_directory(child_of(dir, "setup")) || has_entry(child_of(dir, "check")) ||
      has_entry(child_of(dir, "patch")) || has_entry(child_of(dir, manifest_file_name))) {
    return out;
  }
  out.setup_dir = child_of(dir, "setup");
  std::string image = child_of(dir, "flash.bin");
  out.image = has_entry(image) ? image : "";
  out.package_directory = true;
  return out;
}

package_session::~package_session() {
  // A compiler may drop a plain memset of memory about to die, which OPENSSL_cleanse prevents. It
  // runs before the library is closed.
  OPENSSL_cleanse(&key, sizeof key);
  if (library_open)
    close_crypto_library();
}

command_status open_judged_package(const command_request& request, package_session* out,
                                   std::string* err) {
  if (!is_archive_operand(request.operands)) {
    return open_package_session(request.key_path, request.operands, package_access::judge, out, err)
               ? command_status::success
               : command_status::failure;
  }
  archive_operand& archive = out->archive;
  archive.path = request.operands[0];
  // Not blocked on a FIFO that took the file's place.
  archive.fd.reset(open(archive.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  // fstat asks the open descriptor, not the path, so type and size belong to the file that will be
  // read.
  if (!archive.fd || fstat(archive.fd.get(), &status) != 0) {
    failed(err, shown_name(archive.path) + ": cannot be read (" + errno_text(errno) + ")");
    return command_status::failure;
  }
  if (!S_ISREG(status.st_mode)) {
    failed(err, shown_name(archive.path) + ": not a regular file");
    return command_status::failure;
  }
  archive.size = status.st_size;
  // A wrong format or unpacker is reported as a usage error before the key file is touched.
  if (!archive_format_of(archive.fd.get(), archive.path, &archive.format, err))
    return command_status::usage_error;
  archive.unpacker =
      request.unpacker != nullptr
          ? request.unpacker
          : find_unpacker(archive.format == archive_format::cpio ? "busybox-cpio" : "busybox-tar");
  if (!unpacker_reads(*archive.unpacker, archive.format, err))
    return command_status::usage_error;
  return open_key_session(request.key_path, out, err) ? command_status::success
                                                      : command_status::failure;
}

bool read_archive_package(bool contents, progress* shown, package_session* session,
                          std::string* err) {
  const archive_operand& archive = session->archive;
  session->unpacked = std::make_unique<unpacked_tree>();
  archive_reading reading;
  reading.path = archive.path;
  reading.fd = archive.fd.get();
  reading.size = archive.size;
  reading.format = archive.format;
  reading.unpacker = archive.unpacker;
  // The reader gets the key only when contents are wanted; the session keeps ownership of the key,
  // buffers and descriptor lent here.
  reading.key = contents ? &session->key : nullptr;
  reading.buffers = session->buffers.get();
  reading.shown = shown;
  if (!read_package_archive(reading, session->unpacked.get(), err))
    return false;
  list_source_package(unpacked_source(*session->unpacked), &session->listing);
  return true;
}

bool open_package_session(const std::string& key_path, const std::vector<std::string>& operands,
                          package_access access, package_session* out, std::string* err) {
  // On a later failure the session already holds the key and the open library, which its
  // destructor releases. The operands must not be empty, as operands[0] is read unchecked below.
  if (!open_key_session(key_path, out, err))
    return false;
  bool sealing = access == package_access::seal_copy || access == package_access::seal_in_place;
  std::string setup_dir = operands[0];
  std::string image = operands.size() > 1 ? operands[1] : "";
  if (sealing) {
    std::string dir = without_trailing_slashes(setup_dir);
    if (scripts_one_level_down(dir)) {
      return failed(err, shown_name(dir) + ": no check or patch of its own, but its setup/ has " +
                             "them; did you mean " + shown_name(child_of(dir, "setup")) + "?");
    }
  } else {
    package_operands given = operands_of_package(operands);
    setup_dir = given.setup_dir;
    image = given.image;
  }
  // Judging takes no locks; seal_copy passes false where seal_in_place and sign pass true. Locking
  // comes before list_package so that the listing is made with the locks held.
  if (access != package_access::judge &&
      !lock_package(resolve_operand(setup_dir), image.empty() ? "" : resolve_operand(image),
                    access != package_access::seal_copy, &out->locks, err)) {
    return false;
  }
  return list_package(setup_dir, image, sealing ? listing_mode::seal : listing_mode::judge,
                      &out->listing, err);
}
