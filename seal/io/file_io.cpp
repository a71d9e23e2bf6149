/*
 * Wraps the POSIX file calls: flushing to the disk, whole reads and writes, creating a file
 * without replacing another, and removing trees. read_full and write_all carry on after short
 * transfers and interrupted calls, and read_whole and append_line are built on them. The low-level
 * calls report failure by their return value, while write_new_file puts its reason into `err` as
 * text.
 */
#include "seal/io/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/holders.h"
#include "base/shown_name.h"

std::string errno_text(int err) {
  return std::to_string(err) + ":" + strerror(err);
}

bool failures(std::string* err, const std::vector<std::string>& problems) {
  if (problems.empty())
    return true;
  // Emptied first because an empty `err` also tells the loop that no newline is due yet: "a" and
  // "b" become "a\nb".
  err->clear();
  for (const std::string& problem : problems)
    *err += (err->empty() ? "" : "\n") + problem;
  return false;
}

std::string count_of(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string without_trailing_slashes(std::string path) {
  // Stopping at one character keeps the root: "///" becomes "/", and "a/b//" becomes "a/b".
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string directory_of(const std::string& path) {
  // "key" gives ".", "/key" gives "/" and "out/key" gives "out". "out/" also gives "out", so strip
  // trailing slashes first when the parent is wanted.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool syncfs_of(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && syncfs(fd.get()) == 0;
}

// Flushes the directory's entries, which syncing a file inside it does not promise; the contents
// of those files are not covered.
bool sync_directory(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, data, length);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      if (done == 0)
        errno = ENOSPC;
      return false;
    }
    // A short write is normal: if 4 of 10 bytes were taken, the next round offers the other 6.
    data += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

ssize_t read_full(int fd, unsigned char* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, data + got, length - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// fdatasync flushes the data and the size needed to read it back, but may skip metadata such as
// the modification time.
bool append_line(int fd, const std::string& line) {
  return write_all(fd, reinterpret_cast<const unsigned char*>(line.data()), line.size()) &&
         fdatasync(fd) == 0;
}

bool read_whole(const std::string& path, std::string* out, int64_t largest) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last component. The type and size are then taken from the open descriptor, so they
  // describe the very file that is read.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0)
    return false;
  if (!S_ISREG(status.st_mode) || status.st_size > largest) {
    errno = S_ISREG(status.st_mode) ? EFBIG : EINVAL;
    return false;
  }
  out->resize(static_cast<size_t>(status.st_size));
  ssize_t got = read_full(fd.get(), reinterpret_cast<unsigned char*>(out->data()), out->size());
  if (got < 0)
    return false;
  // The file may have shrunk since fstat; the text is cut to what was really read.
  out->resize(static_cast<size_t>(got));
  return true;
}

bool read_file_end(const std::string& path, size_t length, std::string* out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < static_cast<off_t>(length)) {
    return false;
  }
  char end[64];
  // Reads at an offset from the end: for 16 bytes of a 100-byte file, from offset 84. A short read
  // counts as failure.
  if (length > sizeof end ||
      pread(fd.get(), end, length, status.st_size - static_cast<off_t>(length)) !=
          static_cast<ssize_t>(length)) {
    return false;
  }
  out->assign(end, length);
  return true;
}

bool ends_in(const std::string& path, const unsigned char* bytes, size_t length) {
  std::string end;
  return read_file_end(path, length, &end) && memcmp(end.data(), bytes, length) == 0;
}

void remove_recursively(const std::string& path) {
  struct stat status;
  // lstat, so a symbolic link to a directory is itself unlinked and its target is left alone.
  if (lstat(path.c_str(), &status) != 0)
    return;
  if (S_ISDIR(status.st_mode)) {
    dir_stream directory;
    directory.reset(opendir(path.c_str()));
    while (directory) {
      struct dirent* entry = readdir(directory.get());
      if (entry == nullptr)
        break;
      // Following these two would recurse into the same directory again or climb into its parent.
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        remove_recursively(path + "/" + entry->d_name);
    }
    // rmdir takes only an empty directory, hence after the children.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool write_new_file(const std::string& path, const std::string& text, mode_t mode,
                    std::string* err) {
  std::string shown = shown_name(path);
  std::string temporary;
  unique_fd fd(open(directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  // EOPNOTSUPP comes from a filesystem without O_TMPFILE, EISDIR from a kernel without it. Other
  // errors go straight to the message below.
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No unnamed files on this filesystem: a named one beside it, removed in every case.
    std::string pattern = directory_of(path) + "/.fw-seal-key.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd)
      temporary = name.data();
  }
  if (!fd)
    return failed(err, shown + ": cannot create (" + errno_text(errno) + ")");
  bool written = false;
  // The umask may have trimmed the mode given to open, and mkostemp uses 0600, so the mode is set
  // explicitly. Mode, content and fsync all come before the link, so `path` never names a
  // half-written file.
  if (fchmod(fd.get(), mode) != 0) {
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    failed(err, shown + ": cannot set mode " + octal + " (" + errno_text(errno) + ")");
  } else if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
             fsync(fd.get()) != 0) {
    int error = errno == 0 ? ENOSPC : errno;
    failed(err, shown + ": cannot write (" + errno_text(error) + "); nothing was left behind");
  } else {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
    // AT_SYMLINK_FOLLOW makes linkat link the open file behind the /proc entry, not the entry
    // itself. Either call fails with EEXIST if `path` is taken.
    int linked = temporary.empty()
                     ? linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                     : link(temporary.c_str(), path.c_str());
    // Saved before building the message can change errno.
    int error = errno;
    written = linked == 0;
    if (!written) {
      failed(err, error == EEXIST ? shown + ": exists; an existing key file is never overwritten"
                                  : shown + ": cannot create (" + errno_text(error) + ")");
    }
  }
  // After a successful link the file keeps `path` as its name; after a failure this removes the
  // only one.
  if (!temporary.empty())
    unlink(temporary.c_str());
  return written;
}
