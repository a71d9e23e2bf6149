/*
 * Builds a package archive in two steps: write_package_archive fills and syncs a temporary in a
 * work directory, and commit_package_archive renames it to its final path, which leaves room for a
 * judgment in between. The members are written in list order, and each is either sealed here from
 * plaintext, copied from the tree or reduced to headers alone. Headers go out before data, so a
 * member's size has to be known before its first byte is written. Payload digests and file
 * identities gather in archive_contents on the way. standing_files_of has to run before the
 * manifest is read, because the copying step compares the opened files with what it returned.
 */
#include "seal/archive/archive_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/decimal.h"
#include "base/holders.h"
#include "seal/archive/archive_members.h"
#include "seal/archive/member_form.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "manifest/package_rules.h"

namespace {

// Writes `bytes` to the archive's temporary.
bool put(int fd, const std::string& bytes, const std::string& path, std::string* err) {
  return write_all(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
         failed(err, path + ": cannot be written (" + errno_text(errno) + ")");
}

bool put_headers(const archive_request& request, const member_form& form, int fd,
                 const std::string& path, std::string* err) {
  // The headers are built in memory first, so a form that member_headers refuses puts no byte into
  // the archive.
  std::string headers;
  return member_headers(request.format, form, &headers, err) && put(fd, headers, path, err);
}

// The zeros after `size` bytes of a member's data.
bool put_padding(const archive_request& request, int64_t size, int fd, const std::string& path,
                 std::string* err) {
  return put(fd, std::string(padding_bytes(request.format, size), '\0'), path, err);
}

// The content of one file member, read from the tree: it must still be the file that was
// listed. A payload file's content is decrypted on the way, for the judgment.
bool write_content(const archive_request& request, const packed_member& m, member_form* form,
                   int out, const std::string& out_path, archive_contents* contents,
                   std::string* err) {
  // O_NOFOLLOW makes the open fail if a symbolic link now stands at the name, and O_NONBLOCK keeps
  // it from waiting on a FIFO put there.
  unique_fd fd(open(m.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return failed(err, m.host + ": cannot be opened (" + errno_text(errno) + ")");
  struct stat now;
  // Asks the open descriptor, not the path, so the identity checked below belongs to the same file
  // the bytes are read from, even if the name is replaced meanwhile.
  if (fstat(fd.get(), &now) != 0)
    return failed(err, m.host + ": cannot be read (" + errno_text(errno) + ")");
  file_identity opened = identity_in(now);
  // The file the listing met, or, for the package's own files, the one before the manifest was
  // read.
  auto standing = request.standing.find(m.name);
  file_identity expected =
      standing != request.standing.end() ? standing->second.identity : identity_in(m.status);
  if (!S_ISREG(now.st_mode) || !same_identity(opened, expected))
    return failed(err, m.host + ": changed since it was listed; nothing was packed");
  contents->copied[m.name] = opened;
  bool data = m.carries_data;
  // The size comes from the opened file, so the headers announce exactly what the loop below
  // copies. A member that carries no data announces 0 and ends after its headers, with its
  // identity recorded but no payload entry.
  form->size = data ? now.st_size : 0;
  if (!put_headers(request, *form, out, out_path, err))
    return false;
  if (!data)
    return true;
  // The sealed part of a payload file: all of it, but for the image's trailer.
  bool sealed = m.record != nullptr && m.record->kind == manifest_kind::payload;
  int64_t trailer = sealed && m.name == manifest_image_name && request.manifest->info.image_trailer
                        ? image_trailer_length
                        : 0;
  // The trailer is copied like the rest but kept out of the decryption: a file of 1000 bytes with
  // a trailer of 100 would have a sealed_end of 900.
  int64_t sealed_end = now.st_size - trailer;
  piece_stream opening;
  std::string problem;
  bool opens = false;
  if (sealed) {
    // A failure to decrypt does not stop the copy. It clears `opens`, and `problem` travels to the
    // judgment in the payload entry.
    opens = check_sealed_size(now.st_size, trailer, &problem) &&
            start_piece_stream(request.key, &opening, &problem);
  }
  stream_buffers* buffers = request.buffers;
  int64_t done = 0;
  while (done < now.st_size) {
    if (interruption_pending())
      return failed(err, "interrupted");
    int64_t left = now.st_size - done;
    size_t want =
        left < static_cast<int64_t>(io_chunk_bytes) ? static_cast<size_t>(left) : io_chunk_bytes;
    ssize_t got = read_full(fd.get(), buffers->sealed, want);
    if (got < 0)
      return failed(err, m.host + ": cannot be read (" + errno_text(errno) + ")");
    // The headers have already promised st_size bytes, so a file that ends early cannot be
    // completed and the whole write fails.
    if (static_cast<size_t>(got) != want)
      return failed(err, m.host + ": changed since it was listed; nothing was packed");
    if (!write_all(out, buffers->sealed, static_cast<size_t>(got)))
      return failed(err, out_path + ": cannot be written (" + errno_text(errno) + ")");
    // Only the part of this chunk before the trailer is decrypted. With sealed_end 900, done 800
    // and got 200, this is min(200, 100) = 100; once done has passed 900 it is 0.
    int64_t sealed_here = std::min<int64_t>(got, std::max<int64_t>(0, sealed_end - done));
    if (opens && sealed_here > 0)
      opens = feed_piece_stream(&opening, buffers->sealed, static_cast<size_t>(sealed_here),
                                buffers, &problem);
    if (sealed && request.shown != nullptr)
      request.shown->advance(got);
    done += got;
  }
  if (!put_padding(request, now.st_size, out, out_path, err))
    return false;
  if (!sealed)
    return true;
  if (request.shown != nullptr)
    request.shown->finish_file(now.st_size);
  // The entry is made even when decryption failed; it then holds the identity and the problem, but
  // no digest.
  written_file& content = contents->payload[m.name];
  content.identity = opened;
  stream_totals totals;
  if (opens && finish_piece_stream(&opening, buffers, &totals, &problem)) {
    content.plain_bytes = totals.plain_bytes;
    content.sha256_hex = totals.sha256_hex;
  } else {
    content.problem = problem;
  }
  return true;
}

// A member of this seal's own making: an own file's bytes, or a payload file sealed from its
// plaintext as it is written, which must still be what the first reading found.
bool write_sealed(const archive_request& request, const packed_member& m, member_form* form,
                  int out, const std::string& out_path, archive_contents* contents,
                  std::string* err) {
  const sealing_plan& plan = *request.sealing;
  bool data = m.carries_data;
  // Null for one of the package's own files, whose bytes are in memory. Otherwise plain_file
  // indexes both `plain` and `plain_fds`, and one of the two sources must be set, as write_members
  // ensures.
  const stream_totals* plain =
      m.plain_file < 0 ? nullptr : &plan.plain[static_cast<size_t>(m.plain_file)];
  bool image = m.name == manifest_image_name;
  const unsigned char* trailer = image ? plan.trailer : nullptr;
  // The sealed length is computed from the plaintext length and the presence of a trailer, because
  // the headers precede the sealing.
  int64_t size = m.bytes != nullptr ? static_cast<int64_t>(m.bytes->size())
                                    : sealed_file_bytes(plain->plain_bytes, trailer != nullptr);
  form->size = data ? size : 0;
  if (!put_headers(request, *form, out, out_path, err))
    return false;
  // Filled from the first reading and before the data check, so a payload name that carries no
  // data still gets its digest.
  if (plain != nullptr) {
    written_file& content = contents->payload[m.name];
    content.plain_bytes = plain->plain_bytes;
    content.sha256_hex = plain->sha256_hex;
  }
  if (!data)
    return true;
  if (m.bytes != nullptr)
    return put(out, *m.bytes, out_path, err) && put_padding(request, size, out, out_path, err);
  int in = plan.plain_fds[static_cast<size_t>(m.plain_file)];
  stream_totals sealed;
  std::string problem;
  // The first reading moved the descriptor's offset, so it is rewound. If that fails, `problem` is
  // still empty and the message takes its reason from errno.
  if (lseek(in, 0, SEEK_SET) != 0 || !seal_stream(in, out, *request.key, trailer, request.buffers,
                                                  request.shown, &sealed, &problem)) {
    return failed(err,
                  shown_name(m.host) + ": " +
                      (problem.empty() ? "cannot be read (" + errno_text(errno) + ")" : problem));
  }
  // The size in the headers and the digest in `contents` both rest on the first reading, so a
  // second reading that differs would make them untrue.
  if (sealed.plain_bytes != plain->plain_bytes || sealed.sha256_hex != plain->sha256_hex)
    return failed(err, shown_name(m.host) + ": changed while it was sealed");
  if (request.shown != nullptr)
    request.shown->finish_file(plain->plain_bytes);
  return put_padding(request, size, out, out_path, err);
}

bool write_members(const archive_request& request, const std::vector<packed_member>& members,
                   int fd, const std::string& path, archive_contents* contents, std::string* err) {
  for (const packed_member& m : members) {
    if (interruption_pending())
      return failed(err, "interrupted");
    member_form form;
    if (!form_of(request, m, &form, err))
      return false;
    // Tested before is_file, so a member the seal makes itself is never read from the tree.
    if (m.bytes != nullptr || m.plain_file >= 0) {
      if (!write_sealed(request, m, &form, fd, path, contents, err))
        return false;
    } else if (is_file(m)) {
      if (!write_content(request, m, &form, fd, path, contents, err))
        return false;
    } else if (!put_headers(request, form, fd, path, err)) {
      return false;
    }
  }
  // Reached only after every member succeeded; an empty list gives just the end marker.
  return put(fd, end_of_archive(request.format), path, err);
}

bool stopped(const std::string& path, std::string* err) {
  return failed(err, "interrupted; nothing was written to " + path);
}

}  // namespace

written_files standing_files_of(const package_listing& listing) {
  written_files standing;
  for (const char* file : {manifest_file_name, signature_file_name}) {
    file_identity identity;
    // A file that cannot be identified gets no entry, and write_content then falls back on the
    // status taken by the listing.
    if (identity_of(listing.setup_dir + "/" + file, &identity))
      standing[std::string(manifest_root_name) + "/" + file].identity = identity;
  }
  file_identity image;
  if (!listing.image.empty() && identity_of(listing.image, &image))
    standing[manifest_image_name].identity = image;
  return standing;
}

bool write_package_archive(const std::string& path, const archive_request& request,
                           archive_file* out, archive_contents* contents, std::string* err) {
  std::vector<packed_member> members;
  // The members are listed first, so a refusal there comes before any work directory is claimed.
  if (!list_members(request, &members, err) || !claim_work_directory(path, &out->work, err))
    return false;
  out->path = path;
  size_t slash = path.rfind('/');
  // Keeps the archive's own file name: "out/release.pkg" becomes the work directory's path plus
  // "/release.pkg", and a path without a slash is used whole.
  out->temporary =
      out->work.path + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  unique_fd fd(open(out->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd)
    return failed(err, path + ": cannot write beside it (" + errno_text(errno) + ")");
  if (!write_members(request, members, fd.get(), out->temporary, contents, err))
    return interruption_pending() ? stopped(path, err) : false;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd.get()) != 0)
    return failed(err, out->temporary + ": cannot be synced (" + errno_text(errno) + ")");
  // The holder gives up the descriptor first so that it is not closed twice, and the result is
  // checked because close can report a late write error.
  if (close(fd.release()) != 0)
    return failed(err, out->temporary + ": cannot be written (" + errno_text(errno) + ")");
  return !interruption_pending() || stopped(path, err);
}

bool commit_package_archive(archive_file* archive, std::string* err) {
  if (interruption_pending())
    return stopped(archive->path, err);
  // Never over a file that is there: an archive appears whole, or not at all.
  if (renameat2(AT_FDCWD, archive->temporary.c_str(), AT_FDCWD, archive->path.c_str(),
                RENAME_NOREPLACE) != 0) {
    return failed(err, archive->path + ": cannot be written (" + errno_text(errno) + ")");
  }
  std::string directory = directory_of(archive->path);
  // Syncing the file does not cover its new name; the directory has to be synced for the rename to
  // survive a crash.
  return sync_directory(directory) ||
         failed(err, directory + ": cannot be synced (" + errno_text(errno) + ")");
}
