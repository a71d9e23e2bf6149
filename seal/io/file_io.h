// Small file operations of fw-seal, and the one way it words a failed call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// "ERRNO:text": how every failed call appears in fw-seal's messages.
std::string errno_text(int err);
// Every operation below a command returns true, or false with `err` saying why: this is the
// one way to say the second.
inline bool failed(std::string* err, std::string why) {
  *err = std::move(why);
  return false;
}

// The same for several problems at once: true when there are none, else false with `err`
// holding each on a line of its own.
bool failures(std::string* err, const std::vector<std::string>& problems);

// "1 file", "2 files".
std::string count_of(size_t count, const char* one, const char* many);

std::string directory_of(const std::string& path);
// `path` without the slashes at its end; "/" stays.
std::string without_trailing_slashes(std::string path);
// The filesystem of `path`, and the directory `path` itself, written out to the disk; false
// with errno set.
bool syncfs_of(const std::string& path);
bool sync_directory(const std::string& path);

// Writes all of `data`; false with errno set (ENOSPC for a write that made no progress).
bool write_all(int fd, const unsigned char* data, size_t length);
// Reads up to `length` bytes; fewer only at the end of the file.
ssize_t read_full(int fd, unsigned char* data, size_t length);
// The line, written whole and flushed to the disk.
bool append_line(int fd, const std::string& line);
// The whole of a small file fw-seal made itself (a manifest, a record, a signature); false
// with errno set. A FIFO or device node in its place is neither blocked on nor read (EINVAL);
// a file larger than `largest` is not read (EFBIG).
bool read_whole(const std::string& path, std::string* out, int64_t largest = INT64_MAX);
// Whether the regular file at `path` ends in these `length` bytes (64 at most).
bool ends_in(const std::string& path, const unsigned char* bytes, size_t length);
// The last `length` bytes (64 at most) of the regular file at `path`; false when it has fewer
// or cannot be read.
bool read_file_end(const std::string& path, size_t length, std::string* out);
// Writes `text` to a file with no name until it is complete, then links it into place with
// `mode`, never over an existing file: the file appears whole or not at all.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode,
                    std::string* err);
// Removes the path and, for a directory, everything below it; errors are ignored.
void remove_recursively(const std::string& path);
