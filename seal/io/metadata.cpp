/*
 * Recreates entries at a new path together with their owner, mode, extended attributes and times.
 * copy_verbatim makes an entry by its type, calls itself for what a directory holds, and hands
 * each finished entry to copy_metadata. The status is taken before the contents are read, so the
 * times put back are not disturbed by the copying itself. A failure ends the copy at once and
 * leaves what was already created.
 */
#include "seal/io/metadata.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "base/holders.h"
#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "seal/io/file_io.h"

namespace {

// Extended attributes of `from` onto `to`, the file capability last: a change of owner or
// content clears it, so it goes on when nothing else will change.
bool copy_attributes(const std::string& from, const std::string& to, bool is_link,
                     std::string* err) {
  char names[65536];
  ssize_t length = llistxattr(from.c_str(), names, sizeof names);
  if (length < 0)
    return errno == ENOTSUP ||
           failed(err, "cannot list its attributes (" + errno_text(errno) + ")");
  std::vector<std::string> ordered;
  bool capability = false;
  // The list is a run of names, each ended by a zero byte. For "user.a" and "user.b" the length is
  // 14, and `at` goes 0, 7, 14.
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    if (strcmp(names + at, capability_attribute_name) == 0) {
      capability = true;
    } else {
      ordered.push_back(names + at);
    }
  }
  if (capability)
    ordered.push_back(capability_attribute_name);
  // Being static, this buffer is shared by all calls, so two threads must not copy attributes at
  // the same time.
  static char value[65536];
  for (const std::string& name : ordered) {
    ssize_t size = lgetxattr(from.c_str(), name.c_str(), value, sizeof value);
    if (size < 0)
      return failed(err, "cannot read its attribute " + name + " (" + errno_text(errno) + ")");
    if (lsetxattr(to.c_str(), name.c_str(), value, static_cast<size_t>(size), 0) != 0) {
      int error = errno;
      // Links take no user attributes on Linux; there is nothing to keep.
      if (is_link && (error == EPERM || error == ENOTSUP))
        continue;
      return failed(err, "cannot set its attribute " + name + " (" + errno_text(error) + ")");
    }
  }
  return true;
}

}  // namespace

bool copy_metadata(const std::string& from, const struct stat& status, const std::string& to,
                   std::string* err) {
  bool is_link = S_ISLNK(status.st_mode);
  // EPERM is let pass for a user other than root, and the copy then keeps the owner it was created
  // with. For root it is a failure.
  if (lchown(to.c_str(), status.st_uid, status.st_gid) != 0 && (errno != EPERM || geteuid() == 0))
    return failed(err, "cannot set its owner (" + errno_text(errno) + ")");
  // chmod follows links and would change the target's mode, so links are left out.
  if (!is_link && chmod(to.c_str(), status.st_mode & 07777) != 0)
    return failed(err, "cannot set its mode (" + errno_text(errno) + ")");
  if (!copy_attributes(from, to, is_link, err))
    return false;
  struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return failed(err, "cannot set its times (" + errno_text(errno) + ")");
  return true;
}

bool copy_verbatim(const std::string& from, const struct stat& status, const std::string& to,
                   stream_buffers* buffers, std::string* err) {
  if (S_ISDIR(status.st_mode)) {
    // The owner needs write and search permission while the children are created; a read-only
    // source directory gets its real mode from copy_metadata afterwards.
    if (mkdir(to.c_str(), 0700) != 0)
      return failed(err, "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")");
    dir_stream directory(opendir(from.c_str()));
    if (!directory)
      return failed(err, "cannot open the directory (" + errno_text(errno) + ")");
    while (struct dirent* entry = readdir(directory.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      struct stat child;
      if (lstat((from + "/" + name).c_str(), &child) != 0)
        return failed(err, "cannot read its status (" + errno_text(errno) + ")");
      if (!copy_verbatim(from + "/" + name, child, to + "/" + name, buffers, err))
        return false;
    }
  } else if (S_ISREG(status.st_mode)) {
    unique_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // O_EXCL makes an existing target an error instead of overwriting it, and 0600 keeps the
    // contents from other users until the real mode is set.
    unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!in || !out)
      return failed(err, "cannot copy (" + errno_text(errno) + ")");
    for (ssize_t got; (got = read_full(in.get(), buffers->plain, io_chunk_bytes)) != 0;) {
      if (got < 0 || !write_all(out.get(), buffers->plain, static_cast<size_t>(got)))
        return failed(err, "cannot copy (" + errno_text(errno) + ")");
    }
  } else if (S_ISLNK(status.st_mode)) {
    // readlink writes no ending zero, so one byte is held back for it.
    char target[PATH_MAX];
    ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
    if (length < 0)
      return failed(err, "cannot read the link (" + errno_text(errno) + ")");
    target[length] = 0;
    if (symlink(target, to.c_str()) != 0)
      return failed(err, "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")");
  } else if (mknod(to.c_str(), status.st_mode & (S_IFMT | 07777), status.st_rdev) != 0) {
    return failed(err, "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")");
  }
  // This comes after the contents and the children, because writing a file or adding an entry to a
  // directory would change the modification time again.
  return copy_metadata(from, status, to, err);
}
